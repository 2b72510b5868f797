#include "platform/settings_check.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/log.hpp"
#include "gpio/gpio.hpp"
#include "platform/proc.hpp"

namespace {

// "host" or "host:port" with a port of 1 to 65535.
bool valid_broker(const std::string& entry) {
    // The last colon splits host from port. An entry without one passes as a bare host; empty
    // entries were already refused when the list was read.
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos) return true;
    std::string port = entry.substr(colon + 1);
    // Refuses ":1883" and "broker:". Digits only, and at most five of them, also keep std::stoi
    // from throwing: the largest number it can meet is 99999.
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Catches what the digit test lets through, such as 0 and 70000.
    int n = std::stoi(port);
    return n >= 1 && n <= 65535;
}

// TLS files beyond this are no certificate bundle anyone ships.
constexpr off_t tls_file_max = 16 << 20;

// What makes a file unusable as a TLS file; empty when it reads, its bytes
// then in `content`. Read, not just tested with access(): root passes every
// permission test. Opened without blocking, so a FIFO named there is
// refused rather than waited on.
std::string unreadable(const std::string& path, std::string& content) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (st.st_size > tls_file_max) {
        why = "larger than " + std::to_string(tls_file_max >> 20) + " MiB";
    } else {
        content.assign(static_cast<size_t>(st.st_size), '\0');
        size_t got = 0;
        while (got < content.size()) {
            ssize_t n = read(fd, content.data() + got, content.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why = std::strerror(errno);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        content.resize(got);
        if (why.empty() && content.empty()) why = "empty";
    }
    close(fd);
    return why;
}

// Whether the text holds at least one PEM certificate and nothing that
// breaks off half way, read the way OpenSSL reads a CA file.
bool holds_certificates(const std::string& text) {
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    if (!bio) return false;
    STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool any = false;
    if (infos) {
        for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
            if (sk_X509_INFO_value(infos, i)->x509) any = true;
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    ERR_clear_error();  // what went wrong is said in our words; the queue is per thread
    return any;
}

// Plain text search with no notion of escapes: "%%s" counts as one "%s".
size_t count_of(const std::string& text, const char* what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The device ID and "?dev=" ride on the page URL the browser command gets.
constexpr size_t page_url_extra = 5 + 14;

bool found(SettingsProblem& p, std::vector<std::string>& keys, std::string& text) {
    p = {std::move(keys), std::move(text)};
    return true;
}

}  // namespace

bool settings_find_problem(const Settings& s, SettingsProblem& p) {
    auto problem = [&p](std::vector<std::string> keys, std::string text) { return found(p, keys, text); };
    // Integer ranges are checked where each key is read (the bounds table).
    if (!gpio_backend_known(s.gpio.backend))
        return problem({"gpio.backend"}, "gpio.backend must be " + gpio_backend_choices('"'));
    if (s.mqtt.tls && s.mqtt.ca_file.empty()) return problem({"mqtt.tls"}, "mqtt.tls needs mqtt.ca_file");
    if (s.mqtt.cert_file.empty() != s.mqtt.key_file.empty())
        return problem({"mqtt.cert_file", "mqtt.key_file"}, "mqtt.cert_file and mqtt.key_file go together");
    if (std::string why = settings_tls_file_problem(s); !why.empty()) {
        const std::string key = why.substr(0, why.find(' '));
        return problem({key, "mqtt.tls"}, why);
    }
    if (s.alarm.warn_voltage < s.alarm.err_voltage)
        return problem({"alarm.warn_voltage", "alarm.err_voltage"},
                       "alarm.warn_voltage must not be below alarm.err_voltage (the warning comes first)");
    if (s.home.empty()) return problem({"home"}, "home must not be empty");
    if (s.home.find_first_of("\"%\n") != std::string::npos)
        return problem({"home"},
                       "home must not hold '\"', '%' or a line feed (the log configuration cannot name it)");
    if (log_level_from_name(s.log.level.c_str()) < 0)
        return problem({"log.level"},
                       "log.level must be \"debug\", \"info\", \"notice\", \"warn\", \"error\" or \"fatal\"");
    if (s.mqtt.client_id.size() > mqtt_client_id_max)
        return problem({"mqtt.client_id"}, "mqtt.client_id must be at most " + std::to_string(mqtt_client_id_max) +
                                               " bytes (every MQTT broker takes that many), not " +
                                               std::to_string(s.mqtt.client_id.size()));
    for (const std::string& h : s.mqtt.hosts)
        if (!valid_broker(h))
            return problem({"mqtt.hosts"},
                           "mqtt.hosts entries must be \"host\" or \"host:port\" (port 1 to 65535)");
    // Commands that get an argument take it in place of their one "%s".
    if (count_of(s.commands.browser, "%s") != 1)
        return problem({"commands.browser"},
                       "commands.browser must hold \"%s\" once: the page URL goes there");
    if (count_of(s.commands.window_reload, "%s") != 1)
        return problem({"commands.window_reload"},
                       "commands.window_reload must hold \"%s\" once: the window ID goes there");
    if (int64_t{s.timing.window_command_limit_ms} >= int64_t{s.timing.mqtt_callback_limit_s} * 1000)
        return problem({"timing.window_command_limit_ms", "timing.mqtt_callback_limit_s"},
                       "timing.window_command_limit_ms must be below timing.mqtt_callback_limit_s (" +
                           std::to_string(s.timing.window_command_limit_ms) + " ms, " +
                           std::to_string(s.timing.mqtt_callback_limit_s) +
                           " s): a hung window search would otherwise stop the service watchdog's feed");
    return false;
}

bool settings_find_camera_problem(const Settings& s, SettingsProblem& p) {
    auto problem = [&p](std::vector<std::string> keys, std::string text) { return found(p, keys, text); };
    if (!shell_quote_safe(s.video.base_url))
        return problem({"video.base_url"},
                       "video.base_url must not hold a quote, a backslash, '$', '`' or a control character "
                       "(the camera page refuses it)");
    const size_t url_room =
        s.commands.browser.size() < browser_command_max ? browser_command_max - s.commands.browser.size() : 0;
    if (s.video.base_url.size() + page_url_extra > url_room)
        return problem({"video.base_url", "commands.browser"},
                       "video.base_url is too long for commands.browser: " +
                           std::to_string(s.video.base_url.size()) + " characters, at most " +
                           std::to_string(url_room > page_url_extra ? url_room - page_url_extra : 0) +
                           " (the browser command line holds " + std::to_string(browser_command_max) + ")");
    return false;
}

std::string settings_home_problem(const std::string& home) {
    const std::string quoted = "home \"" + home + "\"";
    if (home.empty() || home[0] != '/')
        return quoted + " must be an absolute path (the service starts in /)";
    struct stat st;
    if (stat(home.c_str(), &st) != 0) return quoted + " cannot be used: " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return quoted + " is not a directory";
    // The log configuration, the log and the identity files are written there.
    if (faccessat(AT_FDCWD, home.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0)
        return quoted + " cannot be used: " + std::strerror(errno);
    return "";
}

std::string settings_tls_file_problem(const Settings& s) {
    if (!s.mqtt.tls) return "";
    const std::pair<const char*, const std::string*> files[] = {{"mqtt.ca_file", &s.mqtt.ca_file},
                                                                {"mqtt.cert_file", &s.mqtt.cert_file},
                                                                {"mqtt.key_file", &s.mqtt.key_file}};
    for (const auto& [key, path] : files) {
        if (path->empty()) continue;
        std::string content;
        if (std::string why = unreadable(*path, content); !why.empty())
            return std::string(key) + " \"" + *path + "\" cannot be read: " + why;
        // The key may be sealed with a pass phrase; only the certificates are read here.
        if (path != &s.mqtt.key_file && !holds_certificates(content))
            return std::string(key) + " \"" + *path + "\" holds no PEM certificate";
    }
    return "";
}
