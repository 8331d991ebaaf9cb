// The INI reader and writer: one line parser shared by both.
#include "app/platform/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace Tabrix::Platform {

namespace {

struct Line {
    std::string text;  // without its line end
    std::string end;   // "\n", "\r\n" or "" for a last line without one
};

enum class Kind { Other, Section, Key };

struct Parsed {
    Kind kind = Kind::Other;
    std::string_view name;   // section or key name, blanks stripped
    std::string_view value;  // key value, blanks and quotes stripped
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Strip(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return true;
}

Parsed Parse(const std::string& text) {
    Parsed p;
    const std::string_view line = Strip(text);
    if (line.empty() || line.front() == ';')
        return p;
    if (line.front() == '[') {
        const size_t close = line.find(']');
        if (close != std::string_view::npos) {
            p.kind = Kind::Section;
            p.name = Strip(line.substr(1, close - 1));
        }
        return p;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos)
        return p;
    p.kind = Kind::Key;
    p.name = Strip(line.substr(0, equals));
    p.value = Strip(line.substr(equals + 1));
    if (p.value.size() >= 2 && (p.value.front() == '"' || p.value.front() == '\'') &&
        p.value.back() == p.value.front()) {
        p.value = p.value.substr(1, p.value.size() - 2);
    }
    return p;
}

// The file's lines; false when it exists but cannot be read. A missing
// file reads as no lines, with *exists false.
bool ReadLines(const char* path, std::vector<Line>* lines, bool* exists) {
    std::ifstream in(path, std::ios::binary);
    *exists = in.is_open();
    if (!in.is_open())
        return errno == ENOENT;
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return false;
    size_t start = 0;
    while (start < content.size()) {
        const size_t lf = content.find('\n', start);
        Line line;
        if (lf == std::string::npos) {
            line.text = content.substr(start);
            start = content.size();
        } else {
            line.text = content.substr(start, lf - start);
            line.end.assign(1, '\n');
            start = lf + 1;
        }
        // CR LF ends a line as LF does; a lone CR at the end of the file is
        // dropped, so a line added after it cannot run into it.
        if (!line.text.empty() && line.text.back() == '\r') {
            line.text.pop_back();
            if (!line.end.empty())
                line.end.insert(0, 1, '\r');
        }
        lines->push_back(std::move(line));
    }
    return true;
}

bool HasLineBreak(const char* s) {
    return std::strpbrk(s, "\r\n") != nullptr;
}

// Writes the lines to a new file beside path and renames it over path.
bool ReplaceFile(const std::string& path, const std::vector<Line>& lines, mode_t mode) {
    std::string content;
    for (const Line& line : lines)
        content += line.text + line.end;
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace

size_t ReadProfileString(const char* path, const char* section, const char* key, const char* defaultValue,
                         char* dest, size_t size) {
    if (dest == nullptr || size == 0)
        return 0;
    std::string_view value = defaultValue != nullptr ? defaultValue : "";
    std::vector<Line> lines;
    bool exists = false;
    if (path != nullptr && section != nullptr && key != nullptr && ReadLines(path, &lines, &exists)) {
        const std::string_view wantedSection = Strip(section);
        const std::string_view wantedKey = Strip(key);
        bool inSection = false;
        for (const Line& line : lines) {
            const Parsed p = Parse(line.text);
            if (p.kind == Kind::Section) {
                inSection = SameName(p.name, wantedSection);
            } else if (p.kind == Kind::Key && inSection && SameName(p.name, wantedKey)) {
                value = p.value;
                break;
            }
        }
    }
    // The value is text: a NUL byte in the file ends it.
    value = value.substr(0, value.find('\0'));
    const size_t n = std::min(value.size(), size - 1);
    std::memcpy(dest, value.data(), n);
    dest[n] = '\0';
    return n;
}

bool WriteProfileString(const char* path, const char* section, const char* key, const char* value) {
    if (path == nullptr || section == nullptr || key == nullptr || value == nullptr)
        return false;
    const std::string_view wantedSection = Strip(section);
    const std::string_view wantedKey = Strip(key);
    // A key line must read back as that key: not a comment, not a section.
    if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value) ||
        wantedKey.find('=') != std::string_view::npos || wantedSection.find(']') != std::string_view::npos ||
        wantedKey.empty() || wantedKey.front() == ';' || wantedKey.front() == '[')
        return false;

    // Write beside the file a link points to, so the link stays.
    std::string target = path;
    if (char* resolved = ::realpath(path, nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    std::vector<Line> lines;
    bool exists = false;
    if (!ReadLines(target.c_str(), &lines, &exists))
        return false;
    mode_t mode = 0600;
    struct stat st;
    if (exists && ::stat(target.c_str(), &st) == 0)
        mode = st.st_mode & 07777;

    const std::string eol = !lines.empty() && lines.front().end == "\r\n" ? "\r\n" : "\n";
    const Line keyLine{std::string(wantedKey) + "=" + value, eol};
    bool inSection = false;
    size_t sectionEnd = 0;  // after the last non-blank line of the first matching section
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        const Parsed p = Parse(lines[i].text);
        if (p.kind == Kind::Section) {
            if (found)
                break;
            inSection = SameName(p.name, wantedSection);
            if (inSection) {
                found = true;
                sectionEnd = i + 1;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (p.kind == Kind::Key && SameName(p.name, wantedKey)) {
            lines[i].text = keyLine.text;
            if (lines[i].end.empty())
                lines[i].end = eol;
            return ReplaceFile(target, lines, mode);
        }
        if (!Strip(lines[i].text).empty())
            sectionEnd = i + 1;
    }
    if (!lines.empty() && lines.back().end.empty())
        lines.back().end = eol;
    if (found) {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), keyLine);
    } else {
        std::string header(1, '[');
        header.append(wantedSection).push_back(']');
        lines.push_back({std::move(header), eol});
        lines.push_back(keyLine);
    }
    return ReplaceFile(target, lines, mode);
}

}  // namespace Tabrix::Platform
