// What the shell's test drivers share: SIDE_initData with one module object, SIDE_CMD_INIT,
// and the two service-list commands over the one service a test driver offers.
#pragma once

#include "zam.h"

// Answers SIDE_CMD_INIT, SIDE_CMD_SET_SERVICE_LIST (the service takes the shell's index) and
// SIDE_CMD_GET_SERVICE_LIST for `service` into `status`; false for any other command.
bool answerSetUpCommand(int32_t commandIndex, void *record, SideServiceEntry &service, Status &status);
