// What the shell's tests share: a fresh folder without zam.ini to run in, and a kernel
// object namespace of their own, so that parallel test processes never meet.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zamtest {

inline std::string uniqueName(const char *prefix) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(prefix) + "_" + (info ? info->name() : "none") + "_" + std::to_string(getpid());
    for (char &c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

class ScratchFolder {
public:
    ScratchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zamtest_XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(path_);
        setenv("PEL_OBJECT_NAMESPACE", uniqueName("zam").c_str(), 1);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::current_path(previous_, ec);
        std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    void write(const std::string &name, const std::string &text) const { std::ofstream(path_ + "/" + name) << text; }

private:
    std::string path_;
    std::filesystem::path previous_;
};

} // namespace zamtest
