// The installation's settings as values: what every layer reads. Filled once
// by main (platform/settings reads the file and the command line) before any
// other thread exists, read-only afterwards.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

// What an MQTT packet holds besides its payload (fixed header, topic,
// properties): the link asks for max_payload plus this as its largest packet.
inline constexpr int mqtt_packet_room = 1024;

struct Settings {
    std::string home = "/home/orangepi/car/master";

    struct {
        std::string level = "debug";  // the lowest level the log file gets
    } log;

    struct {
        std::string host = "127.0.0.1";
        int port = 1883;
        std::string username;
        std::string password;  // never printed or logged
        // Brokers tried in order ("host" or "host:port"); empty: host and port alone.
        std::vector<std::string> hosts;
        std::string client_id;  // empty: none sent, the broker assigns one; at most 23 bytes
        int keepalive_s = 60;
        int connect_timeout_s = 10;  // a host silent this long is given up on for this attempt
        bool presence = true;      // retained "online"/"offline" on TOPIC2 + "/availability"
        bool log_topic = false;    // warn-and-above log lines on TOPIC2 + "/log" (link/log_topic)
        int takeover_wait_s = 60;  // wait after another client took this client ID over
        bool tls = false;
        std::string ca_file;  // TLS: the CA certificate(s) the broker's certificate must chain to
        std::string cert_file, key_file;  // TLS: optional client certificate and its key
        bool tls_check_name = true;       // TLS: the broker's name must match its certificate
        int max_payload = 64 * 1024;  // longer messages are dropped unread
        int late_ms = 300;  // a timed motion command this far above its sender's best delay never acts
    } mqtt;

    struct {
        std::string base_url;  // request goes to base_url + "/api/v1/device/config"
        int connect_timeout_s = 5;
        int timeout_s = 15;
        int max_answer_bytes = 65536;  // a longer answer fails the request
    } config_service;

    struct {
        std::string base_url;
        // Not a key: set when base_url cannot make the browser's command line,
        // so the camera stays off while the rest of the daemon runs.
        bool camera_off = false;
    } video;

    struct {
        std::string backend = "wiringpi";
        std::string library = "libwiringPi.so";
        std::string trace;
        int trace_max_mb = 0;  // sim: roll the trace file over at this size; 0: unbounded
    } gpio;

    // [gpio.linux]: the "linux" backend over the kernel's GPIO and PWM interfaces.
    struct {
        std::string sysfs_pwm = "/sys/class/pwm";
        int frame_ns = 20000000;  // the hardware PWM period every range maps onto
        // [gpio.linux.pins]: wiringPi pin -> "gpiochipN:LINE" or "pwmchipN:CHANNEL".
        std::map<int, std::string> pins;
    } gpio_linux;

    // The battery alarm's levels until the configuration service sends its own.
    struct {
        double warn_voltage = 0.0;  // below it: the warning output
        double err_voltage = 0.0;   // below it: the battery-change output and the buzzer
    } alarm;

    struct {
        double bus_voltage = 12.0;
        double current = 0.5;
        bool ina226_present = true;
    } sim;

    struct {
        std::string thermal = "/sys/class/thermal/thermal_zone0/temp";
        std::string xauthority = "/home/orangepi/.Xauthority";
    } paths;

    struct {
        std::string reboot = "sudo reboot";
        std::string close_browser = "pkill  chromium";
        std::string browser = "su - orangepi -c \"chromium-browser --use-fake-ui-for-media-stream %s\"";
        std::string window_search = "xdotool search --class \"chromium-browser\"";
        std::string window_reload = "xdotool windowactivate --sync %s key Ctrl+r";
    } commands;

    struct {
        int identity_pause_ms = 20000;
        int identity_poll_ms = 1000;
        int status_first_wait_ms = 15000;
        int status_period_ms = 3000;
        int camera_wait_ms = 5000;
        int mqtt_wait_ms = 5000;
        int stale_window_s = 5;
        int window_command_limit_ms = 5000;  // window search, each page reload
        int mqtt_callback_limit_s = 30;      // past it the service watchdog is no longer fed
    } timing;
};

// The longest browser command line once its "%s" holds the quoted page URL:
// what the camera's command buffer (gwebcam) holds.
inline constexpr std::size_t browser_command_max = 255;

// The process-wide settings.
extern Settings g_settings;

// A path inside the installation directory: home + "/" + name.
std::string home_path(const char* name);
