// The pieces the command families share.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "charset.h"
#include "command_kit.h"
#include "disk_io.h"
#include "format/format.h"
#include "host/client.h"
#include "host_files.h"
#include "tools/checker/d64_check.h"

namespace cli {

// Reports a failed disk operation on name; kRefused.
Status Refused(const Context& context, const std::string& name, const DiskResult& result) {
    if (result.error != 0) {
        ReportDosError(context.command, name, result.error);
    } else {
        Report(context.command, name, result.message);
    }
    return kRefused;
}

Status RefusedBy(const Context& context, const std::string& name) {
    DiskResult result;
    result.error = static_cast<LONG>(context.session.Dos().LastError());
    if (result.error == 0) result.message = "the handler refused without saying why";
    return Refused(context, name, result);
}

// A session step (restart, drive change) that did not work.
Status SessionFailed(const Context& context, const std::string& name, const std::string& message) {
    Report(context.command, name, message);
    return kRefused;
}

Status WriteOut(const Context& context, const std::string& path, const std::vector<uint8_t>& data) {
    std::string error = WriteHostFile(path, data, context.options.force);
    if (!error.empty()) {
        Report(context.command, path == "-" ? "standard output" : path, error);
        return kRefused;
    }
    return kOk;
}

void PrintText(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The name proper of a DOS name: after the last ':'.
std::string NamePart(const std::string& name) {
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

bool IsSpecialName(const std::string& name) {
    std::string part = NamePart(name);
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return part == "$" || part == "$d64" || part == "$opt";
}

// "" or why name cannot be a file name on the disk.
std::string CheckFileName(const std::string& name) {
    std::string part = NamePart(name);
    if (part.empty()) return "the file name is empty";
    if (part.size() > kMaxDiskName) return "\"" + part + "\" is longer than 16 characters";
    return "";
}

// Whether the disk's character set gives the name back as it went in. A
// file created under a name that comes back different cannot be found by
// that name, and the handler would answer its creation with "not found"
// after the entry was made.
bool SurvivesTheDisk(const std::string& name) {
    UBYTE field[kMaxDiskName];
    char back[kMaxDiskName + 1];
    ombrel::asciito64(field, name.c_str(), kMaxDiskName);
    ombrel::copy64name(back, field, kMaxDiskName);
    return name == back;
}

bool DiskNameArg(const Context& context, const std::string& typed, std::string* dosName) {
    if (FromLocale(typed, dosName)) return true;
    ReportUsage(context.command, "\"" + typed +
                                     "\" holds characters the disk's names cannot (ISO 8859-1 only)");
    return false;
}

std::string Shown(const std::string& dosName) { return ToLocale(dosName); }

std::string JsonString(const std::string& dosText) {
    std::string json = "\"";
    for (unsigned char c : Latin1ToUtf8(dosText)) {
        if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", c);
            json += escape;
        } else {
            json += static_cast<char>(c);
        }
    }
    return json + "\"";
}

}  // namespace cli
