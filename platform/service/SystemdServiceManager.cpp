/*
 * Supplies the systemd side of the service: the unit's text and the systemctl runs that act on it.
 * definitionText fills a template, passing its values through systemdQuote so that they stay
 * single arguments on the command line. Writing the text to definitionPath is left to the caller,
 * and has to happen before start, which makes systemd read it.
 */
#include "platform/service/ServiceManager.h"

#include <cstdio>

namespace {

const char* const kUnitName = "qxcl.service";

// The unit, line by line; the placeholder stands where the configuration
// argument goes, at the end of the command line.
const char* const kUnitTemplate = "[Unit]\n"
                                  "Description=Halvorn USB Sharing\n"
                                  "After=network.target\n"
                                  "\n"
                                  "[Service]\n"
                                  "ExecStart=__PROGRAM__ \"--log=OSEventLog\" \"-n\"__CONFIG__\n"
                                  "\n"
                                  "[Install]\n"
                                  "WantedBy=multi-user.target\n";

void replaceAll(std::string& text, const std::string& placeholder, const std::string& value)
{
    // The search goes on behind the inserted value, so a value that contains the placeholder
    // itself is not expanded again and cannot loop.
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

class SystemdServiceManager : public ServiceManager {
public:
    explicit SystemdServiceManager(std::chrono::milliseconds commandTimeout) : commandTimeout(commandTimeout) {}

    std::string definitionPath() const override { return std::string("/etc/systemd/system/") + kUnitName; }
    std::string installedProgramPath() const override { return "/usr/local/bin/qxcl"; }

    std::string definitionText(const std::string& configFile) const override
    {
        std::string text = kUnitTemplate;
        replaceAll(text, "__PROGRAM__", systemdQuote(installedProgramPath()));
        // Filled last, so a configuration path that happens to contain the program's placeholder
        // stays as it is. The leading blank belongs to the value: with no configFile, nothing
        // follows "-n".
        replaceAll(text, "__CONFIG__", configFile.empty() ? std::string() : " " + systemdQuote("--config=" + configFile));
        return text;
    }

    ProgramResult stop() override { return systemctl({"disable", "--now", kUnitName}); }

    ProgramResult start() override
    {
        // systemd works from the definitions it has loaded, so enabling before the reload could
        // miss a newly written unit. The failed result is returned whole, so its command names the
        // step that failed.
        const ProgramResult reloaded = reload();
        if (!reloaded.succeeded())
            return reloaded;
        return systemctl({"enable", "--now", kUnitName});
    }

    ProgramResult reload() override { return systemctl({"daemon-reload"}); }

private:
    ProgramResult systemctl(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> argv{"systemctl"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The limit applies to one command, so start, which runs two, may use it twice.
        return runProgramFor(argv, commandTimeout);
    }

    const std::chrono::milliseconds commandTimeout;
};

} // namespace

std::unique_ptr<ServiceManager> makeSystemdServiceManager(std::chrono::milliseconds commandTimeout)
{
    return std::make_unique<SystemdServiceManager>(commandTimeout);
}

std::string systemdQuote(const std::string& argument)
{
    std::string quoted = "\"";
    for (const char c : argument) {
        // Bytes of UTF-8 text may be negative as char and would then pass for control characters.
        // As unsigned, 0xc3 is copied unchanged, while a line feed becomes \x0a.
        const unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\\': quoted += "\\\\"; break;
        case '"': quoted += "\\\""; break;
        case '%': quoted += "%%"; break;
        case '$': quoted += "$$"; break;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                quoted += escaped;
            } else {
                quoted += c;
            }
        }
    }
    return quoted + "\"";
}
