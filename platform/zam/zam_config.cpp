/*
 * Turns the text of a board configuration file into a list of BoardConfig values, or into one
 * error message that names the file and line. readConfigFile judges and loads the file and passes
 * its text to readConfigText, where the ini parser pulls lines through readLine and hands each key
 * to onEntry. Both callbacks work on one shared Parser, which gathers half-finished boards and
 * keeps the first error with its line. Rules that span several keys wait for finish, which runs
 * only when no line has failed. The caller's list is filled only when everything succeeded.
 */
#include "zam_config.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include "reg_commands.h"
#include "remote_api.h"
#include "unique_fd.h"

namespace zam {

namespace {

using board::BoardConfig;
using board::FaultKind;
using board::FifoKind;
using board::RegisterFault;
using board::TetradConfig;

// Refuses '.', so a label that passes can be joined with dots, as in "label.n.key", without two
// different names giving the same string. The cast is needed because isalnum is undefined for
// negative char values.
bool isPlainName(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Applied to keys and to fixed-word values such as "input" or "yes", which therefore ignore case.
// Section names and board labels never pass through here, so [board.A] and [board.a] are two
// boards.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char &c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A number in decimal or with 0x in hexadecimal, optionally negative, within [min, max].
std::optional<int64_t> parseNumber(std::string_view text, int64_t min, int64_t max) {
    bool negative = !text.empty() && text.front() == '-';
    if (negative) text.remove_prefix(1);
    int base = 10;
    // A bare "0x" is too short for this branch and is read as decimal, where the 'x' is left over
    // and the text is refused.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty()) return std::nullopt;
    uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    // Trailing characters are refused as well as overflow. The limit of 2^62 keeps the negation
    // below within int64_t. Example: "-0x10" loses its sign and prefix, gives magnitude 16 and
    // returns -16, while "--5" fails because an unsigned from_chars takes no sign.
    if (ec != std::errc() || end != text.data() + text.size() || magnitude > (uint64_t(1) << 62)) return std::nullopt;
    int64_t value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    if (value < min || value > max) return std::nullopt;
    return value;
}

// Commas and white space both separate, in any mixture, so "a, b,,c" gives three items and an
// empty value gives none. The items are views into the caller's text and must not outlive it.
std::vector<std::string_view> splitList(std::string_view text) {
    std::vector<std::string_view> items;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ',' || std::isspace(static_cast<unsigned char>(text[i])))) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ',' && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) items.push_back(text.substr(start, i - start));
    }
    return items;
}

// Location and direction stay as words until finish, because the FIFO kind depends on both and
// their keys may come in either order.
struct PendingTetrad {
    TetradConfig config;
    std::string location = "internal";
    std::string direction = "none";
    // Tells a width written in the file from the default, so that finish does not overwrite the
    // former.
    bool widthGiven = false;
    int line = 0;       // first key
    int headerLine = 0; // its section header, for a tetrad that keeps every default
    int reportLine() const { return line ? line : headerLine; }
};

// One board while its sections are still being read. Its tetrads are kept apart from
// config.tetrads until finish has checked their numbering.
struct PendingBoard {
    std::string label;
    BoardConfig config;
    bool nameGiven = false;
    int line = 0;       // first key
    int headerLine = 0; // its section header, for a board section without keys
    int reportLine() const { return line ? line : headerLine; }
    // The map's ascending order is what lets finish find a gap in the numbering in a single pass.
    std::map<unsigned, PendingTetrad> tetrads;
    // Serves two purposes: boardKey refuses a repeated key through it, and finish and finishRemote
    // find the line of a key that does not suit the kind of board.
    std::map<std::string, int> keys; // key and its line
};

// Keys of a board of this machine only, and of a remote board only (one served by zamd).
constexpr const char *LOCAL_BOARD_KEYS[] = {"devid", "revid", "pid", "bus", "dev", "drivers"};
constexpr const char *REMOTE_BOARD_KEYS[] = {"ca",         "certificate",        "key",        "remote_board",
                                             "timeout_ms", "insecure_plaintext", "connections"};
constexpr int64_t REMOTE_TIMEOUT_MAX_MS = 3600000;

// host:port, the host a name, an IPv4 address or [an IPv6 address], the port 1 to 65535.
bool isServerAddress(std::string_view text) {
    // The last colon is the separator, so "[::1]:9000" splits into "[::1]" and "9000". An IPv6
    // address without brackets still has colons in its host part and is refused by the character
    // check at the end.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = text.substr(0, colon), port = text.substr(colon + 1);
    // parseNumber alone would also take "0x50", hence the digits-only test first. An empty port
    // passes that test but is then refused by parseNumber.
    if (port.find_first_not_of("0123456789") != std::string_view::npos || !parseNumber(port, 1, 65535)) return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.substr(1, host.size() - 2).find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return false;
    return true;
}

bool isLoopbackAddress(std::string_view address) {
    std::string_view host = address.substr(0, address.rfind(':'));
    return host == "localhost" || host == "[::1]" || host.substr(0, 4) == "127.";
}

// Other words, "on" and "off" among them, give nullopt, so the caller can report a bad value and
// need not assume one.
std::optional<bool> parseYesNo(std::string_view text) {
    const std::string v = lower(text);
    if (v == "yes" || v == "true" || v == "1") return true;
    if (v == "no" || v == "false" || v == "0") return false;
    return std::nullopt;
}

// State shared by the line reader, the entry callback and the final check. currentLine must be set
// before anything that can fail, since fail takes the reported line from it.
struct Parser {
    std::string folder; // the file's folder, where relative TLS file names lead
    int currentLine = 0;
    int errorLine = 0;
    std::string errorText;
    std::vector<PendingBoard> boards;
    std::set<std::string> tetradKeys; // "label.n.key", to catch repeated keys

    // Only the first error is kept; later ones, often its consequences, are dropped. An errorLine
    // of 0 means no error yet. The result is false in every case, so callers can write "return
    // fail(...)".
    bool fail(std::string text) {
        if (errorLine == 0) {
            errorLine = currentLine;
            errorText = std::move(text);
        }
        return false;
    }

    // The pointer leads into the boards vector and is invalid once another board is pushed, so it
    // must not be kept across calls.
    PendingBoard *findBoard(std::string_view label) {
        for (PendingBoard &b : boards)
            if (b.label == label) return &b;
        return nullptr;
    }

    bool badValue(std::string_view key, std::string_view value, const char *expected) {
        return fail("bad value '" + std::string(value) + "' for '" + std::string(key) + "' (" + expected + ")");
    }

    // Leaves out untouched when the value is refused. The cast to T narrows silently, so min and
    // max must lie within what T can hold.
    template <typename T>
    bool number(T &out, std::string_view key, std::string_view value, int64_t min, int64_t max, const char *expected) {
        auto n = parseNumber(value, min, max);
        if (!n) return badValue(key, value, expected);
        out = T(*n);
        return true;
    }

    bool boardKey(PendingBoard &b, const std::string &key, std::string_view value) {
        BoardConfig &c = b.config;
        // The key is recorded before its name or value is judged. emplace leaves an existing entry
        // alone, so the line kept is that of the first use.
        if (!b.keys.emplace(key, currentLine).second)
            return fail("key '" + key + "' given twice in [board." + b.label + "]");
        if (key == "name") {
            if (value.empty() || value.size() > 127) return badValue(key, value, "1 to 127 characters");
            c.name = std::string(value);
            b.nameGiven = true;
            return true;
        }
        if (key == "devid") return number(c.devId, key, value, 0, 0xFFFF, "a number from 0 to 0xFFFF");
        if (key == "revid") return number(c.revId, key, value, 0, 0xFF, "a number from 0 to 0xFF");
        if (key == "pid") return number(c.pid, key, value, 0, UINT32_MAX, "a number from 0 to 0xFFFFFFFF");
        if (key == "bus") return number(c.bus, key, value, INT32_MIN, INT32_MAX, "a signed 32-bit number");
        if (key == "dev") return number(c.dev, key, value, INT32_MIN, INT32_MAX, "a signed 32-bit number");
        if (key == "number") return number(c.number, key, value, 0, UINT32_MAX, "a number from 0 to 0xFFFFFFFF");
        if (key == "drivers") {
            // Starting from an empty list means the key replaces whatever the config held, and
            // "drivers =" with no value leaves the board with no drivers.
            c.drivers.clear();
            for (std::string_view item : splitList(value)) {
                if (!isPlainName(item))
                    return badValue(key, value, "plain driver names of letters, digits, '_' and '-'");
                c.drivers.emplace_back(item);
            }
            return true;
        }
        if (key == "remote") {
            if (!isServerAddress(value)) return badValue(key, value, "host:port of a board server");
            c.remote.address = std::string(value);
            return true;
        }
        // Pairs each file key with the field it fills, so the three share one path rule.
        const std::pair<const char *, std::string board::RemoteBoardConfig::*> files[] = {
            {"ca", &board::RemoteBoardConfig::caFile},
            {"certificate", &board::RemoteBoardConfig::certificateFile},
            {"key", &board::RemoteBoardConfig::keyFile},
        };
        for (const auto &[name, field] : files) {
            if (key != name) continue;
            if (value.empty()) return badValue(key, value, "a PEM file name");
            std::filesystem::path path(value);
            std::error_code ec;
            // Relative names start from the configuration file's folder and not from the working
            // directory. With the folder /etc/zam, "../tls/ca.pem" becomes /etc/tls/ca.pem. The
            // normalising works on the text alone, so the file need not exist yet and symbolic
            // links are not followed.
            if (!path.is_absolute()) path = std::filesystem::absolute(folder, ec) / path;
            c.remote.*field = path.lexically_normal().string();
            return true;
        }
        if (key == "remote_board") {
            // Recorded separately because 0 is a valid board id and could not stand for "not
            // given".
            c.remote.boardIdGiven = true;
            return number(c.remote.boardId, key, value, 0, UINT32_MAX, "the server's board id, 0 to 0xFFFFFFFF");
        }
        if (key == "timeout_ms")
            return number(c.remote.timeoutMs, key, value, 1, REMOTE_TIMEOUT_MAX_MS, "milliseconds, 1 to 3600000");
        static_assert(ZAM_REMOTE_CONNECTIONS_MAX == 16, "the message below names the range");
        if (key == "connections")
            return number(c.remote.connections, key, value, 1, ZAM_REMOTE_CONNECTIONS_MAX,
                          "connections for a large block read, 1 to 16");
        if (key == "insecure_plaintext") {
            auto yes = parseYesNo(value);
            if (!yes) return badValue(key, value, "yes or no");
            c.remote.insecurePlaintext = *yes;
            return true;
        }
        return fail("unknown key '" + key + "' in [board." + b.label + "]");
    }

    // A remote board has no tetrads or drivers here (the server has them); its TLS files
    // are all given, or it is on the loopback and says it goes without TLS.
    bool finishRemote(PendingBoard &b) {
        const std::string where = "board '" + b.label + "': ";
        board::RemoteBoardConfig &r = b.config.remote;
        // When several unsuitable keys are present, the one reported is the first in the array's
        // order, not the first in the file.
        for (const char *key : LOCAL_BOARD_KEYS) {
            auto it = b.keys.find(key);
            if (it == b.keys.end()) continue;
            currentLine = it->second;
            return fail(where + "key '" + key + "' is the server's matter on a remote board");
        }
        if (!b.tetrads.empty()) {
            currentLine = b.tetrads.begin()->second.reportLine();
            return fail(where + "a remote board has no tetrad sections: the server's zam.ini describes them");
        }
        // The remaining errors concern the connection as a whole, so they point at the 'remote'
        // line.
        currentLine = b.keys.at("remote");
        if (r.insecurePlaintext) {
            if (!isLoopbackAddress(r.address))
                return fail(where + "insecure_plaintext is allowed on the loopback only, not for '" + r.address + "'");
        } else if (r.caFile.empty() || r.certificateFile.empty() || r.keyFile.empty()) {
            return fail(
                where +
                "a remote board needs 'ca', 'certificate' and 'key' (or insecure_plaintext = yes on the loopback)");
        }
        if (!b.nameGiven) b.config.name = b.label; // until the server tells its own
        return true;
    }

    // Handles all three fault keys. For the stuck kinds an item is register:bit, so "0x2F1:3"
    // gives register 0x2F1 and bit 3. For Fail the whole item is the register and the bit stays 0.
    bool faultList(TetradConfig &t, std::string_view key, std::string_view value, FaultKind kind) {
        for (std::string_view item : splitList(value)) {
            RegisterFault fault{0, kind, 0};
            std::string_view reg = item;
            if (kind != FaultKind::Fail) {
                size_t colon = item.find(':');
                if (colon == std::string_view::npos) return badValue(key, value, "register:bit items such as 0x2F1:3");
                reg = item.substr(0, colon);
                auto bit = parseNumber(item.substr(colon + 1), 0, 15);
                if (!bit) return badValue(key, value, "register:bit items with a bit from 0 to 15");
                fault.bit = uint8_t(*bit);
            }
            auto r = parseNumber(reg, 0, 0xFFFF);
            if (!r) return badValue(key, value, "indirect register numbers such as 0x2F0");
            fault.reg = uint16_t(*r);
            t.faults.push_back(fault);
        }
        // The three fault keys append to the same list, so the limit covers their sum: five under
        // 'fail' and four under 'stuck_low' are refused at the second of the two keys.
        if (t.faults.size() > board::MAX_FAULTS_PER_TETRAD) return badValue(key, value, "at most 8 faults per tetrad");
        return true;
    }

    bool tetradKey(PendingBoard &b, unsigned n, const std::string &key, std::string_view value) {
        // operator[] creates the tetrad if this number has not been seen. The map is ordered, so
        // sections may come in any order; finish checks the numbering afterwards.
        PendingTetrad &p = b.tetrads[n];
        if (p.line == 0) p.line = currentLine;
        std::string where = "[board." + b.label + ".tetrad." + std::to_string(n) + "]";
        // Neither the label nor the number can contain a dot, so this joined string identifies
        // exactly one key of one tetrad.
        if (!tetradKeys.insert(b.label + "." + std::to_string(n) + "." + key).second)
            return fail("key '" + key + "' given twice in " + where);
        TetradConfig &t = p.config;
        if (key == "type") return number(t.typeId, key, value, 0, 0xFFFF, "a number from 0 to 0xFFFF");
        if (key == "fifo") {
            std::string v = lower(value);
            if (v != "none" && v != "input" && v != "output") return badValue(key, value, "none, input or output");
            p.direction = v;
            return true;
        }
        if (key == "location") {
            std::string v = lower(value);
            if (v != "internal" && v != "external") return badValue(key, value, "internal or external");
            p.location = v;
            return true;
        }
        if (key == "width") {
            p.widthGiven = true;
            return number(t.width, key, value, 0, 0xFFFF, "bits, a number from 0 to 0xFFFF");
        }
        if (key == "depth") return number(t.depth, key, value, 0, 0xFFFF, "words, a number from 0 to 0xFFFF");
        if (key == "loopback")
            return number(t.loopbackTo, key, value, 0, board::MAX_TETRADS - 1, "a tetrad number from 0 to 15");
        if (key == "fail") return faultList(t, key, value, FaultKind::Fail);
        if (key == "stuck_high") return faultList(t, key, value, FaultKind::StuckHigh);
        if (key == "stuck_low") return faultList(t, key, value, FaultKind::StuckLow);
        return fail("unknown key '" + key + "' in " + where);
    }

    // Finds the target of a key from its section name: "board.a" leads to boardKey, and
    // "board.a.tetrad.3" to tetradKey with label "a" and number 3. The section is judged here
    // again, since section() passes over bad names in silence.
    bool entry(std::string_view section, std::string_view rawKey, std::string_view value) {
        std::string key = lower(rawKey);
        if (section.empty()) return fail("key '" + key + "' outside a section");
        std::string_view rest = section;
        if (rest.substr(0, 6) != "board.") return fail("unknown section [" + std::string(section) + "]");
        rest.remove_prefix(6);
        size_t dot = rest.find('.');
        // Without a dot, substr up to npos yields the whole rest, so the label is right for both
        // forms of section.
        std::string_view label = rest.substr(0, dot);
        if (!isPlainName(label)) return fail("bad board label in section [" + std::string(section) + "]");
        if (dot == std::string_view::npos) {
            PendingBoard *b = findBoard(label);
            if (!b) {
                boards.push_back(PendingBoard{});
                b = &boards.back();
                b->label = std::string(label);
                b->line = currentLine;
            } else if (b->line == 0) {
                // The board was already made by its header, and this is its first key. Errors
                // about the whole board prefer this line to the header's.
                b->line = currentLine;
            }
            return boardKey(*b, key, value);
        }
        std::string_view tail = rest.substr(dot + 1);
        if (tail.substr(0, 7) != "tetrad.") return fail("unknown section [" + std::string(section) + "]");
        auto n = parseNumber(tail.substr(7), 0, board::MAX_TETRADS - 1);
        // parseNumber also accepts "0x3" and "-0", which the digits-only test rules out. Leading
        // zeros pass, so "03" and "3" are the same tetrad.
        if (!n || tail.substr(7).find_first_not_of("0123456789") != std::string_view::npos)
            return fail("section [" + std::string(section) + "]: tetrads are numbered 0 to 15");
        // A tetrad section never creates its board, so [board.x] has to stand above
        // [board.x.tetrad.0] in the file.
        PendingBoard *b = findBoard(label);
        if (!b)
            return fail("section [" + std::string(section) + "] comes before its [board." + std::string(label) + "]");
        return tetradKey(*b, unsigned(*n), key, value);
    }

    // A section header alone already makes its board or tetrad: the parser calls back only
    // for keys, and a tetrad whose keys all keep their defaults is a tetrad all the same.
    // Anything else about the header is judged by entry() at its first key.
    void section(std::string_view section) {
        if (section.substr(0, 6) != "board.") return;
        std::string_view rest = section.substr(6);
        size_t dot = rest.find('.');
        std::string_view label = rest.substr(0, dot);
        if (!isPlainName(label)) return;
        PendingBoard *b = findBoard(label);
        if (dot == std::string_view::npos) {
            if (!b) {
                boards.push_back(PendingBoard{});
                boards.back().label = std::string(label);
                boards.back().headerLine = currentLine;
            }
            return;
        }
        std::string_view tail = rest.substr(dot + 1);
        if (!b || tail.substr(0, 7) != "tetrad.") return;
        auto n = parseNumber(tail.substr(7), 0, board::MAX_TETRADS - 1);
        if (!n || tail.substr(7).find_first_not_of("0123456789") != std::string_view::npos) return;
        PendingTetrad &p = b->tetrads[unsigned(*n)];
        // A section may be opened more than once; the line of its first header is kept.
        if (p.headerLine == 0) p.headerLine = currentLine;
    }

    // What cannot be judged line by line: required keys, tetrad numbering, FIFO shapes.
    bool finish(std::vector<BoardConfig> &out) {
        std::set<uint32_t> numbers;
        for (PendingBoard &b : boards) {
            // Parsing has ended, so the line to report must be chosen anew for each board, and
            // again below for each key or tetrad.
            currentLine = b.reportLine();
            std::string where = "board '" + b.label + "': ";
            if (!b.config.isRemote()) {
                for (const char *key : REMOTE_BOARD_KEYS) {
                    auto it = b.keys.find(key);
                    if (it == b.keys.end()) continue;
                    currentLine = it->second;
                    return fail(where + "key '" + key + "' needs 'remote' (the board server's host:port)");
                }
            }
            if (!b.config.isRemote() && !b.nameGiven) return fail(where + "the key 'name' is missing");
            // Local and remote boards share one set of numbers. A board without a 'number' key
            // takes part with its default value.
            if (!numbers.insert(b.config.number).second)
                return fail(where + "board number " + std::to_string(b.config.number) + " is used twice");
            if (b.config.isRemote()) {
                if (!finishRemote(b)) return false;
                out.push_back(b.config);
                continue;
            }
            unsigned expected = 0;
            for (auto &[n, p] : b.tetrads) {
                currentLine = p.reportLine();
                // Tetrads 0, 1 and 3 fail here with expected at 2: the message names the missing
                // 2, and the line is that of tetrad 3, the nearest one that exists.
                if (n != expected)
                    return fail(where + "tetrad " + std::to_string(expected) +
                                " is missing; tetrads are numbered 0 to N-1");
                ++expected;
                TetradConfig &t = p.config;
                bool external = p.location == "external";
                if (p.direction == "none")
                    t.fifo = FifoKind::None;
                else if (p.direction == "input")
                    t.fifo = external ? FifoKind::ExternalInput : FifoKind::InternalInput;
                else
                    t.fifo = external ? FifoKind::ExternalOutput : FifoKind::InternalOutput;
                // An external FIFO is 32 bits wide unless the file says otherwise. An explicit
                // width, even 0, is kept and left to validateBoard.
                if (external && !p.widthGiven) t.width = 32;
                b.config.tetrads.push_back(t);
            }
            // Must come after the loop, as the check works on the finished config with its tetrads
            // in place.
            std::string problem = board::validateBoard(b.config);
            if (!problem.empty()) {
                // Point at the tetrad the problem names, when it names one.
                unsigned n = 0;
                // The count test keeps a number that is not in the map from creating an empty
                // tetrad through operator[].
                if (std::sscanf(problem.c_str(), "tetrad %u", &n) == 1 && b.tetrads.count(n))
                    currentLine = b.tetrads[n].reportLine();
                return fail(where + problem);
            }
            out.push_back(b.config);
        }
        return true;
    }
};

// The section names the parser keeps: a longer one would be cut, so it is refused.
constexpr size_t PARSER_SECTION_CHARACTERS = 49;

// Hands the parser the text one line at a time, so that its line numbers are the file's.
struct LineReader {
    std::string_view text;
    Parser *parser;
    size_t position = 0;
    int lines = 0;
};

// What the parser would otherwise take silently, found in the raw line: a NUL byte (it
// would end the line early), text after a section's `]`, and `:` as a key's separator.
// Empty when the line is fine.
std::string lineProblem(std::string_view line, bool firstLine) {
    if (line.find('\0') != std::string_view::npos) return "NUL byte in the line";
    // The mark is tolerated only at the very start of the text, where some editors put it; without
    // this step a first line "[board.a]" would not be recognised as a header.
    if (firstLine && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3); // byte-order mark
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos || line[start] == ';' || line[start] == '#') return {};
    line.remove_prefix(start);
    if (line[0] == '[') {
        size_t end = line.find(']');
        if (end == std::string_view::npos) return {}; // the parser reports it
        // With '[' at index 0 and ']' at index end, the name has end - 1 characters. "[board.a]"
        // has its bracket at 8 and a name of 7; a name of 49 still fits and one of 50 is refused.
        if (end - 1 > PARSER_SECTION_CHARACTERS)
            return "section name longer than " + std::to_string(PARSER_SECTION_CHARACTERS) + " characters";
        std::string_view after = line.substr(end + 1);
        // The carriage return is skipped so that files with CRLF line ends pass.
        size_t rest = after.find_first_not_of(" \t\r");
        if (rest != std::string_view::npos && after[rest] != ';') return "text after ']' of the section name";
        return {};
    }
    // The first of these characters decides. "remote = host:9000" stops at '=' and its colon is
    // fine, while "remote: host" stops at ':' and is refused.
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '=') return {};
        if (line[i] == ':') return "':' is not a separator: write 'key = value'";
        if (line[i] == ';' && i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t')) return {}; // a comment
    }
    return {};
}

// The rest of a line too long for the parser's buffer is skipped here, never parsed as a
// line of its own (a long comment is fine; a long entry is an error naming its line).
char *readLine(char *buffer, int size, void *stream) {
    auto *reader = static_cast<LineReader *>(stream);
    if (reader->position >= reader->text.size()) return nullptr;
    std::string_view rest = reader->text.substr(reader->position);
    size_t newline = rest.find('\n');
    std::string_view whole = rest.substr(0, newline);
    reader->position += newline == std::string_view::npos ? rest.size() : newline + 1;
    // Counted before any check, so that both fail here and entry later report this line.
    reader->parser->currentLine = ++reader->lines;

    size_t indent = whole.find_first_not_of(" \t");
    // Indented lines are ordinary lines here, not continuations of the previous value.
    std::string_view line = indent == std::string_view::npos ? std::string_view() : whole.substr(indent);
    const size_t capacity = size_t(size) - 1;
    bool comment = !line.empty() && (line[0] == ';' || line[0] == '#');
    std::string problem = lineProblem(whole, reader->lines == 1);
    if (problem.empty() && whole.size() > capacity && !comment)
        problem = "line longer than " + std::to_string(capacity) + " characters";
    if (!problem.empty()) {
        reader->parser->fail(problem);
        // The bad line is handed over as an empty one. Returning null would look like the end of
        // the file; the recorded error makes readConfigText fail afterwards.
        buffer[0] = '\0';
        return buffer;
    }
    // Only a comment can be longer than the capacity at this point, so cutting never loses part of
    // a key, value or header.
    size_t kept = std::min(line.size(), capacity);
    if (kept) std::memcpy(buffer, line.data(), kept);
    buffer[kept] = '\0';
    std::string_view header(buffer, kept);
    if (reader->lines == 1 && header.substr(0, 3) == "\xEF\xBB\xBF") header.remove_prefix(3);
    if (!header.empty() && header[0] == '[') {
        size_t end = header.find(']');
        // Announced before the parser sees the line, so the board or tetrad already exists when
        // its first key reaches entry.
        if (end != std::string_view::npos) reader->parser->section(header.substr(1, end - 1));
    }
    return buffer;
}

// The parser takes 0 as a failure and remembers the line of the first one as its result; the
// message itself stays in the Parser.
int onEntry(void *user, const char *section, const char *name, const char *value) {
    auto *reader = static_cast<LineReader *>(user);
    return reader->parser->entry(section, name, value) ? 1 : 0;
}

// Reads the whole file from the descriptor it was opened as, after judging that very file:
// a regular file of the user (or root), writable by no one else, of a sensible size.
bool readTrustedFile(const std::string &path, std::string &text, std::string &error) {
    // Non-blocking, so that a named pipe cannot hold the open up; judged before any read.
    kernel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = path + ": cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = path + ": cannot be read: not a regular file";
        return false;
    }
    // An empty reason means the owner and mode are acceptable.
    if (std::string why = untrustedBecause(status); !why.empty()) {
        error = path + ": refused: " + why;
        return false;
    }
    if (uint64_t(status.st_size) > CONFIG_FILE_MAX_BYTES) {
        error = path + ": refused: larger than " + std::to_string(CONFIG_FILE_MAX_BYTES) + " bytes";
        return false;
    }
    // Up to one byte more than allowed is read, so a file that grew since fstat is caught.
    text.resize(size_t(status.st_size) + 1);
    size_t filled = 0;
    while (filled <= CONFIG_FILE_MAX_BYTES) {
        // Reached when the file is longer than fstat said. The size is at least 1 and below the
        // cap here, so the buffer does grow and read is never asked for zero bytes, which would
        // look like the end of the file.
        if (filled == text.size()) text.resize(std::min(2 * text.size(), CONFIG_FILE_MAX_BYTES + 1));
        ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        // A signal interrupted the call before any data came, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = path + ": cannot be read: " + std::strerror(errno);
            return false;
        }
        if (got == 0) break;
        filled += size_t(got);
    }
    if (filled > CONFIG_FILE_MAX_BYTES) {
        error = path + ": refused: larger than " + std::to_string(CONFIG_FILE_MAX_BYTES) + " bytes";
        return false;
    }
    text.resize(filled);
    return true;
}

} // namespace

// Returns the reason for refusing a file, or an empty string when there is none. Ownership is
// compared with the effective user, so a process running as root accepts only files owned by root.
std::string untrustedBecause(const struct stat &status) {
    const uid_t user = ::geteuid();
    if (status.st_uid != user && status.st_uid != 0)
        return "owned by user " + std::to_string(status.st_uid) + ", not by you (" + std::to_string(user) + ") or root";
    // One of the two write bits is enough: mode 0664 is refused because of the group, while 0644
    // passes. Read permission for others does not matter here.
    if (status.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(status.st_mode & 07777));
        return std::string("writable by group or others (mode ") + mode + ")";
    }
    return {};
}

// The name is not opened here; it labels the messages and gives the folder from which relative TLS
// file names start. The list is emptied first and stays empty on failure.
bool readConfigText(const std::string &name, std::string_view text, std::vector<BoardConfig> &boards,
                    std::string &error) {
    boards.clear();
    Parser parser;
    parser.folder = std::filesystem::path(name).parent_path().string();
    // A bare file name such as "zam.ini" has no parent path and means the working directory.
    if (parser.folder.empty()) parser.folder = ".";
    LineReader reader{text, &parser};
    int result = ini_parse_stream(readLine, &reader, onEntry, &reader);
    if (result < 0) {
        error = name + ": cannot be parsed: out of memory";
        return false;
    }
    if (result > 0 && (parser.errorLine == 0 || result < parser.errorLine)) {
        error =
            name + ":" + std::to_string(result) + ": cannot be parsed (expected [section], key = value or a comment)";
        return false;
    }
    std::vector<BoardConfig> parsed;
    // The return value is not needed, because a failure in finish sets errorLine, which the next
    // test reads.
    if (parser.errorLine == 0) parser.finish(parsed);
    if (parser.errorLine != 0) {
        error = name + ":" + std::to_string(parser.errorLine) + ": " + parser.errorText;
        return false;
    }
    boards = std::move(parsed);
    return true;
}

// Nothing is parsed unless readTrustedFile has accepted and read the whole file. Both steps put
// the path into their messages, so the error can be shown as it is.
bool readConfigFile(const std::string &path, std::vector<BoardConfig> &boards, std::string &error) {
    boards.clear();
    std::string text;
    if (!readTrustedFile(path, text, error)) return false;
    return readConfigText(path, text, boards, error);
}

// Returns an empty string when nothing is found. An absolute name is tried only as it stands; a
// relative one is looked for in the working directory first and then beside the program, so a
// local file takes precedence.
std::string locateConfigFile(const std::string &name) {
    namespace fs = std::filesystem;
    if (name.empty()) return {};
    std::error_code ec;
    fs::path path(name);
    if (path.is_absolute()) return fs::exists(path, ec) ? name : std::string();
    if (fs::exists(path, ec)) return name;
    // On Linux this link leads to the running executable, whatever the working directory is. For
    // /opt/zam/bin/tool and the name "zam.ini" the second place is /opt/zam/bin/zam.ini.
    fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    fs::path beside = program.parent_path() / path;
    return fs::exists(beside, ec) ? beside.string() : std::string();
}

} // namespace zam
