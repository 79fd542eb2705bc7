// The monitor's parts that need no broker: the broker URL, the listen
// address, the exposition text and the broker's retry schedule (Home
// Assistant's config messages are checked as mosquitto_sub receives them,
// in test_monitor.py; their unit here).
#include "listen_address.h"
#include "monitor/ha_discovery.h"
#include "metrics.h"
#include "monitor/metrics_server.h"
#include "monitor/mqtt_url.h"
#include "monitor/reconnect_backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vivatool;
using namespace vivatool::monitor;

TEST(MqttUrl, ReadsEveryPartAndDefaultsPortAndPrefixByScheme)
{
    struct Row {
        const char* text;
        bool tls;
        const char* user;
        const char* password;
        bool hasPassword;
        const char* host;
        int port;
        const char* prefix;
    };
    const Row rows[] = {
        {"mqtt://broker", false, "", "", false, "broker", 1883, "vivazuzoz"},
        {"mqtts://broker/", true, "", "", false, "broker", 8883, "vivazuzoz"},
        {"mqtt://10.0.0.2:1884/site/hall/", false, "", "", false, "10.0.0.2", 1884, "site/hall"},
        {"mqtt://ha@broker/x", false, "ha", "", false, "broker", 1883, "x"},
        {"mqtt://ha:@broker/x", false, "ha", "", true, "broker", 1883, "x"},
        // '@' and ':' of a password percent-encoded; the last '@' ends the credentials.
        {"mqtts://u%40site:p%3Aw%25d@[::1]:9/t", true, "u@site", "p:w%d", true, "::1", 9, "t"},
    };
    for (const Row& row : rows) {
        MqttUrl url;
        const std::string error = ParseMqttUrl(row.text, url);
        ASSERT_TRUE(error.empty()) << row.text << ": " << error;
        EXPECT_EQ(url.tls, row.tls) << row.text;
        EXPECT_EQ(url.user, row.user) << row.text;
        EXPECT_EQ(url.password, row.password) << row.text;
        EXPECT_EQ(url.hasPassword, row.hasPassword) << row.text;
        EXPECT_EQ(url.host, row.host) << row.text;
        EXPECT_EQ(url.port, row.port) << row.text;
        EXPECT_EQ(url.prefix, row.prefix) << row.text;
    }
    MqttUrl url;
    EXPECT_EQ(ParseMqttUrl("mqtts://u:secret@[::1]:9/t", url), "");
    EXPECT_EQ(url.Display(), "mqtts://u:***@[::1]:9/t");
}

TEST(MqttUrl, RefusesWhatCannotBeABrokerWithAReason)
{
    const std::pair<const char*, const char*> rows[] = {
        {"tcp://broker", "mqtt:// or mqtts://"},
        {"mqtt://", "names no host"},
        {"mqtt://u:p@:1883", "names no host"},
        {"mqtt://broker:0", "1 to 65535"},
        {"mqtt://broker:65536", "1 to 65535"},
        {"mqtt://broker:", "1 to 65535"},
        {"mqtt://broker:12ab", "1 to 65535"},
        {"mqtt://[::1/x", "lacks its ']'"},
        {"mqtt://[::1]x/p", "only :PORT"},
        {"mqtt://:p@broker", "user name"},
        {"mqtt://u:%4@broker", "%-escape"},
        {"mqtt://u:%zz@broker", "%-escape"},
        {"mqtt://broker/a/+/b", "'+', '#'"},
        {"mqtt://broker/a//b", "empty levels"},
    };
    for (const auto& [text, reason] : rows) {
        MqttUrl url;
        const std::string error = ParseMqttUrl(text, url);
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
    }
}

TEST(ListenAddress, TakesHostPortBracketedIPv6AndLoopbackByDefault)
{
    std::string address;
    uint16_t port = 0;
    ASSERT_TRUE(vivatool::ParseListen("127.0.0.1:9108", address, port));
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_EQ(port, 9108);
    ASSERT_TRUE(vivatool::ParseListen("[::1]:80", address, port));
    EXPECT_EQ(address, "::1");
    ASSERT_TRUE(vivatool::ParseListen("[::]:80", address, port));
    EXPECT_EQ(address, "::");
    ASSERT_TRUE(vivatool::ParseListen(":9108", address, port));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_TRUE(vivatool::ParseListen("localhost:9108", address, port));
    EXPECT_EQ(address, "127.0.0.1");
    for (const char* bad : {"9108", "host:80", "127.0.0.1:", "127.0.0.1:99999", "::1:80", "127.0.0.1:8o"})
        EXPECT_FALSE(vivatool::ParseListen(bad, address, port)) << bad;
}

TEST(ListenAddress, APortInUseIsSaidInWordsNotAsPocosException)
{
    Poco::Net::ServerSocket taken = vivatool::BindExclusive("127.0.0.1", 0, 4);
    const uint16_t port = taken.address().port();
    std::string error;
    bool inUse = false;
    const auto server = vivatool::monitor::MetricsServer::Start(
        "127.0.0.1", port, [] { return std::vector<vivatool::CameraMetrics>(); }, error, &inUse);
    EXPECT_EQ(server, nullptr);
    EXPECT_TRUE(inUse);
    EXPECT_EQ(error, "127.0.0.1:" + std::to_string(port) +
                         " is in use by another program (another vivazuzoz monitor?); stop it or choose another port "
                         "with --metrics");
}

TEST(Metrics, EscapesLabelsAndLeavesOutTemperaturesOfAnImageOnlyCamera)
{
    CameraMetrics radiometric;
    radiometric.camera = "a";
    radiometric.name = "Lab \"B\"\\2\nnew";
    radiometric.up = true;
    radiometric.frames = 250;
    radiometric.withTemps = true;
    radiometric.unit = "degF";  // declared: the label says so, the names stay
    radiometric.regions = {{"frame", -125, 1104, 263.46}};
    radiometric.alarms = {{"frame", "below", -50, true}};
    CameraMetrics imageOnly;
    imageOnly.camera = "b";
    imageOnly.regions = {{"frame", 0, 0, 0}};
    const std::string text = RenderMetrics({radiometric, imageOnly});

    EXPECT_NE(text.find("vivazuzoz_camera_up{camera=\"a\",name=\"Lab \\\"B\\\"\\\\2\\nnew\"} 1\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("vivazuzoz_frames_total{camera=\"a\",name=\"Lab \\\"B\\\"\\\\2\\nnew\"} 250\n"),
              std::string::npos);
    EXPECT_NE(text.find("vivazuzoz_temperature_min_degrees{camera=\"a\",region=\"frame\",unit=\"degF\"} -12.5\n"),
              std::string::npos);
    EXPECT_NE(text.find("vivazuzoz_temperature_max_degrees{camera=\"a\",region=\"frame\",unit=\"degF\"} 110.4\n"),
              std::string::npos);
    EXPECT_NE(text.find("vivazuzoz_temperature_mean_degrees{camera=\"a\",region=\"frame\",unit=\"degF\"} 26.3\n"),
              std::string::npos);
    EXPECT_NE(text.find("vivazuzoz_alarm_active{camera=\"a\",region=\"frame\",kind=\"below\"} 1\n"), std::string::npos);
    EXPECT_NE(text.find(
                  "vivazuzoz_alarm_threshold_degrees{camera=\"a\",region=\"frame\",kind=\"below\",unit=\"degF\"} -5\n"),
              std::string::npos);
    EXPECT_NE(text.find("vivazuzoz_camera_up{camera=\"b\",name=\"\"} 0\n"), std::string::npos);
    EXPECT_EQ(text.find("camera=\"b\",region="), std::string::npos) << "no false 0 degrees for an image-only camera";
    // Every family is announced once.
    size_t types = 0;
    for (size_t at = text.find("# TYPE "); at != std::string::npos; at = text.find("# TYPE ", at + 1))
        ++types;
    EXPECT_EQ(types, 14u);
}

TEST(ReconnectBackoff, DoublesFromOneSecondToThirtyAndStartsOverAfterAConnection)
{
    ReconnectBackoff backoff;
    std::vector<long> waits;
    for (int i = 0; i < 9; ++i)
        waits.push_back(static_cast<long>(backoff.Next().count()));
    EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 30, 30, 30, 30}));
    backoff.Reset();
    EXPECT_EQ(backoff.Next().count(), 1);
    EXPECT_EQ(backoff.Next().count(), 2);
}

TEST(HaDiscovery, SensorsCarryTheDeclaredUnitAndAnUndeclaredOneIsNoTemperatureClass)
{
    const Topics topics{"vivazuzoz/cam"};
    for (const auto& [unit, temperatureClass] : {std::pair<const char*, bool>{"\xC2\xB0"
                                                                              "F",
                                                                              true},
                                                 {"K", true},
                                                 {"unit 2", false}}) {
        DiscoveryCamera camera{"cam", "Camera", "1"};
        camera.unit = unit;
        const auto messages = DiscoveryMessages("homeassistant", topics, camera, {"frame"}, {});
        ASSERT_EQ(messages.size(), 3u);
        for (const DiscoveryMessage& m : messages) {
            EXPECT_NE(m.payload.find("\"unit_of_measurement\":\"" + std::string(unit) + "\""), std::string::npos)
                << m.payload;
            EXPECT_EQ(m.payload.find("\"device_class\":\"temperature\"") != std::string::npos, temperatureClass)
                << m.payload;
        }
    }
}
