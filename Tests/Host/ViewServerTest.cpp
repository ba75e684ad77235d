// olm-capture view over HTTP: every endpoint against the four plug-ins and
// their simulators, the requests it must refuse, and a server that keeps
// serving through clients that leave mid-stream and many clients at once.
// The server runs in the test's own process on a free loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "HttpClient.h"
#include "PluginHarness.h"
#include "ViewHub.h"
#include "ViewImages.h"
#include "ViewServer.h"

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using olm::capture::ViewHub;
using olm::capture::ViewOptions;
using olm::capture::ViewServer;
using olmtest::http::Client;
using olmtest::http::Headers;
using olmtest::http::RawConnection;
using olmtest::http::Result;

namespace {

const fs::path kFingerprints = OLM_FINGERPRINT_DATA;
// 1 MiB. RefusesBadRequestsWithAMessage builds its oversized upload from this constant, one byte
// above it.
constexpr size_t kUploadLimit = 1 << 20;

// Binary mode and the stream buffer iterator keep each byte, including blanks and line ends. A
// file that cannot be opened gives an empty string, which shows up later as a refused upload.
std::string fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using olm::capture::ViewPlugin;

ViewPlugin simulated(const std::string& brand) {
    return {olmtest::pluginPath("libOlmModule" + brand + ".so"), olmtest::pluginPath("libOlmSim" + brand + ".so"), ""};
}

std::vector<ViewPlugin> allPlugins() {
    std::vector<ViewPlugin> plugins;
    for (const char* brand : {"Suprema", "Futronic", "Nitgen", "Secugen"}) plugins.push_back(simulated(brand));
    return plugins;
}

// A hub and its server on a free port, stopped at the end.
class View {
public:
    // hub_ is declared before server_, so it exists when the server is built on it and outlives
    // the server on destruction. Keep the members in that order.
    explicit View(const std::vector<ViewPlugin>& plugins = allPlugins(), size_t maxStreams = 16) : hub_(plugins) {
        ViewOptions options;
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // The number chosen is read back through port().
        options.port = 0;
        options.uploadLimit = kUploadLimit;
        options.maxEventStreams = maxStreams;
        server_ = std::make_unique<ViewServer>(hub_, options);
        // The hub starts first, so that no request reaches the server while the hub is still idle.
        hub_.start();
        server_->start();
    }
    // Reverse order of the start: the server stops answering before the hub behind it goes away.
    ~View() {
        server_->stop();
        hub_.stop();
    }

    int port() const { return server_->port(); }
    ViewServer& server() { return *server_; }
    std::unique_ptr<Client> client() const {
        auto client = std::make_unique<Client>("127.0.0.1", port());
        client->set_read_timeout(30, 0);
        return client;
    }

    Json state() const {
        auto response = client()->Get("/api/state");
        if (!response || response->status != 200) return Json();
        return Json::parse(response->body);
    }
    // An action as the page sends it.
    Result post(const std::string& path, const std::string& body = "",
                const std::string& type = "application/octet-stream") const {
        return client()->Post(path.c_str(), {{"X-Olm-View", "1"}}, body, type.c_str());
    }
    // The kinds of the logged entries, oldest first, each followed by a blank.
    std::string logKinds() const {
        auto log = client()->Get("/api/log");
        std::string kinds;
        if (!log || log->status != 200) return kinds;
        for (const Json& entry : Json::parse(log->body)) kinds += entry["kind"].get<std::string>() + " ";
        return kinds;
    }
    // Polls the state until predicate holds, for a generous while.
    bool waitFor(const std::function<bool(const Json&)>& predicate) const {
        const auto deadline = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
        while (std::chrono::steady_clock::now() < deadline) {
            const Json state = this->state();
            if (!state.is_null() && predicate(state)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

private:
    ViewHub hub_;
    std::unique_ptr<ViewServer> server_;
};

// Finds the first reader whose name starts with prefix. The pointer leads into state and is valid
// only as long as that object: with a temporary state, use it or copy from it within the same
// expression, as the tests below do.
const Json* readerOf(const Json& state, const std::string& prefix) {
    for (const Json& reader : state["readers"])
        if (reader["name"].get<std::string>().rfind(prefix, 0) == 0) return &reader;
    return nullptr;
}

std::string query(const std::string& text) { return olmtest::http::encodeQuery(text); }

// Width and height from a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    auto word = [&](size_t at) {
        return int(uint8_t(png[at]) << 24 | uint8_t(png[at + 1]) << 16 | uint8_t(png[at + 2]) << 8 |
                   uint8_t(png[at + 3]));
    };
    return {word(16), word(20)};
}

// One request written as it is on a connection of its own; the whole answer,
// or what arrived of it within the deadline
// (which is far longer than an answer from the headers alone takes, and
// shorter than the server's 5 s wait for a body).
std::string rawRequest(int port, const std::string& request, std::chrono::milliseconds deadline = 4000ms) {
    RawConnection connection(port);
    std::string answer;
    if (connection.connected() && connection.write(request)) {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (connection.readUntil(end, answer) && !connection.timedOut()) {
            // Complete once the body its Content-Length announces is there.
            const size_t head = answer.find("\r\n\r\n");
            const size_t length = answer.find("Content-Length: ");
            if (head != std::string::npos && length != std::string::npos && length < head &&
                answer.size() >= head + 4 + std::stoul(answer.substr(length + 16)))
                break;
        }
    }
    return answer;
}

TEST(ViewServer, ServesThePageBuiltIntoTheProgram) {
    View view;
    auto client = view.client();
    struct Case {
        const char* path;
        const char* type;
        const char* contains;
    };
    for (const Case& c :
         {Case{"/", "text/html", "<title>olm-capture view</title>"}, Case{"/view.css", "text/css", ".reader"},
          Case{"/view.js", "text/javascript", "EventSource"}}) {
        auto response = client->Get(c.path);
        ASSERT_TRUE(response) << c.path;
        EXPECT_EQ(response->status, 200) << c.path;
        EXPECT_EQ(response->get_header_value("Content-Type").rfind(c.type, 0), 0u) << c.path;
        EXPECT_NE(response->body.find(c.contains), std::string::npos) << c.path;
        // Nothing is fetched from elsewhere: no address of another host.
        EXPECT_EQ(response->body.find("http://"), std::string::npos) << c.path;
        EXPECT_EQ(response->body.find("https://"), std::string::npos) << c.path;
    }
    // HEAD: the head of the page alone.
    const std::string head = rawRequest(view.port(), "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/html"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\n\r\n"), head.size() - 4) << head;

    const Json state = view.state();
    ASSERT_EQ(state["plugins"].size(), 4u);
    for (const Json& plugin : state["plugins"]) {
        EXPECT_TRUE(plugin["running"].get<bool>()) << plugin.dump();
        ASSERT_TRUE(plugin["simulator"].is_object()) << plugin.dump();
        EXPECT_FALSE(plugin["simulator"]["operations"].empty()) << plugin.dump();
    }
    EXPECT_TRUE(state["readers"].empty());
}

TEST(ViewServer, AReaderFromAttachToDetach) {
    View view;
    // Nitgen: its watch loop looks for devices all the time.
    ASSERT_EQ(view.post("/api/sim/attach?plugin=nitgen")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) { return readerOf(s, "Nitgen ") != nullptr; }));
    const std::string reader = (*readerOf(view.state(), "Nitgen "))["name"];
    EXPECT_TRUE((*readerOf(view.state(), "Nitgen "))["capturing"].get<bool>());
    EXPECT_EQ(view.client()->Get(("/api/image.png?reader=" + query(reader)).c_str())->status, 404);

    // The synthetic finger: an image, its analysis and its figures.
    ASSERT_EQ(view.post("/api/sim/place?plugin=nitgen&device=1")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) {
        const Json* r = readerOf(s, "Nitgen ");
        return r != nullptr && !(*r)["image"].is_null() && (*r)["finger"].get<bool>();
    }));
    const Json image = (*readerOf(view.state(), "Nitgen "))["image"];
    EXPECT_TRUE(image["analysis"]["finger"].get<bool>());
    EXPECT_GT(image["analysis"]["largest"].get<int>(), image["analysis"]["minArea"].get<int>());
    EXPECT_GT(image["quality"]["coverage"].get<double>(), 0.3);
    EXPECT_GT(image["quality"]["ridge_period"].get<double>(), 0.0);
    const int width = image["width"], height = image["height"];

    auto png = view.client()->Get(("/api/image.png?reader=" + query(reader) + "&download=1").c_str());
    ASSERT_TRUE(png);
    EXPECT_EQ(png->status, 200);
    EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
    EXPECT_EQ(pngSize(png->body), std::make_pair(width, height));
    EXPECT_NE(png->body.find("pHYs"), std::string::npos) << "the saved PNG carries the reader's resolution";
    EXPECT_NE(png->get_header_value("Content-Disposition").find("Nitgen_NTG_"), std::string::npos);
    auto mask = view.client()->Get(("/api/mask.png?reader=" + query(reader)).c_str());
    ASSERT_TRUE(mask);
    EXPECT_EQ(pngSize(mask->body), std::make_pair(width / 2, height / 2));

    // Lift: the reader reports the finger gone.
    ASSERT_EQ(view.post("/api/sim/lift?plugin=nitgen&device=1")->status, 200);
    ASSERT_TRUE(
        view.waitFor([&view](const Json&) { return view.logKinds().find("finger-removed") != std::string::npos; }));

    // Capture off and on again.
    for (const char* on : {"0", "1"}) {
        auto response = view.post("/api/capture?reader=" + query(reader) + "&on=" + on);
        ASSERT_EQ(response->status, 200) << response->body;
        EXPECT_EQ((*readerOf(Json::parse(response->body), "Nitgen "))["capturing"].get<bool>(), on[0] == '1');
    }

    // A real frame, uploaded: it is fitted to the sensor and analysed.
    const uint64_t before = (*readerOf(view.state(), "Nitgen "))["image"]["sequence"];
    auto placed =
        view.post("/api/sim/place?plugin=nitgen&device=1", fileBytes(kFingerprints / "fvc2002_db1_102_1.pgm"));
    ASSERT_EQ(placed->status, 200) << placed->body;
    ASSERT_TRUE(view.waitFor([before](const Json& s) {
        const Json* r = readerOf(s, "Nitgen ");
        return r != nullptr && !(*r)["image"].is_null() && (*r)["image"]["sequence"].get<uint64_t>() > before;
    }));
    EXPECT_EQ((*readerOf(view.state(), "Nitgen "))["image"]["width"].get<int>(), width);

    // A vendor operation fails once; the reader goes on.
    auto failed = view.post("/api/sim/fail?plugin=nitgen&operation=NBioAPI_Capture");
    EXPECT_EQ(failed->status, 200) << failed->body;

    ASSERT_EQ(view.post("/api/sim/detach?plugin=nitgen&device=1")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) { return s["readers"].empty(); }));

    const std::string kinds = view.logKinds();
    for (const char* kind : {"reader-added", "finger-placed", "image", "finger-removed", "reader-removed", "action"})
        EXPECT_NE(kinds.find(kind), std::string::npos) << kind << " in " << kinds;
}

TEST(ViewServer, RefusesBadRequestsWithAMessage) {
    View view;
    ASSERT_EQ(view.post("/api/sim/attach?plugin=nitgen")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) { return readerOf(s, "Nitgen ") != nullptr; }));
    const std::string reader = query((*readerOf(view.state(), "Nitgen "))["name"]);

    std::string hugePgm = "P5\n100000 100000\n255\n";
    std::string png = fileBytes(kFingerprints / "fvc2000_db1_101_1.pgm");
    std::string truncatedPng = std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\rIHDR";
    struct Case {
        const char* what;
        std::string method, path, body;
        Headers headers;
        int status;
        const char* says;
    };
    const Headers action = {{"X-Olm-View", "1"}};
    const std::vector<Case> cases = {
        {"an action without the page's header", "POST", "/api/sim/attach?plugin=suprema", "", {}, 403, "X-Olm-View"},
        {"a page asked for by another host name",
         "GET",
         "/api/state",
         "",
         {{"Host", "attacker.example:80"}},
         403,
         "127.0.0.1"},
        {"an unknown page", "GET", "/etc/passwd", "", {}, 404, "no such page"},
        {"a file named in the path", "GET", "/../../view.js", "", {}, 404, ""},
        {"no plug-in given", "POST", "/api/sim/attach", "", action, 400, "plugin"},
        {"an unknown plug-in", "POST", "/api/sim/attach?plugin=nosuch", "", action, 404, "nosuch"},
        {"a width that is no number", "POST", "/api/sim/attach?plugin=suprema&width=wide", "", action, 400, "width"},
        {"a height out of range", "POST", "/api/sim/attach?plugin=suprema&height=99999", "", action, 400, "height"},
        {"an identity the brand does not have", "POST", "/api/sim/attach?plugin=nitgen&device=abc", "", action, 400,
         "refused"},
        {"a device attached twice", "POST", "/api/sim/attach?plugin=nitgen&device=1", "", action, 400, "refused"},
        {"detach of a device never attached", "POST", "/api/sim/detach?plugin=nitgen&device=9", "", action, 404, "9"},
        {"place without a device", "POST", "/api/sim/place?plugin=nitgen", "", action, 400, "device"},
        {"an upload that is no image", "POST", "/api/sim/place?plugin=nitgen&device=1", "hello", action, 400,
         "not a PGM (P2, P5) or PNG"},
        {"a truncated PNG", "POST", "/api/sim/place?plugin=nitgen&device=1", truncatedPng, action, 400, "PNG"},
        {"a PGM claiming a huge frame", "POST", "/api/sim/place?plugin=nitgen&device=1", hugePgm, action, 400,
         "unsupported PGM size 100000 x 100000"},
        {"an upload over the limit", "POST", "/api/sim/place?plugin=nitgen&device=1",
         std::string(kUploadLimit + 1, 'P'), action, 400, "larger than"},
        {"an operation the simulator does not have", "POST", "/api/sim/fail?plugin=nitgen&operation=format", "", action,
         400, "format"},
        {"capture of an unknown reader", "POST", "/api/capture?reader=Nitgen%20NTG_99&on=1", "", action, 404, "NTG_99"},
        {"capture neither on nor off", "POST", "/api/capture?reader=" + reader + "&on=maybe", "", action, 400, "on"},
        {"capture already on", "POST", "/api/capture?reader=" + reader + "&on=1", "", action, 409,
         "CAPTURE_ALREADY_STARTED"},
        {"the image of an unknown reader", "GET", "/api/image.png?reader=nobody", "", {}, 404, "nobody"},
        {"the image of a reader without one", "GET", "/api/image.png?reader=" + reader, "", {}, 404, "no image"},
        {"the mask of a reader without an image", "GET", "/api/mask.png?reader=" + reader, "", {}, 404, "no image"},
        {"an image without a reader", "GET", "/api/image.png", "", {}, 400, "reader"},
        {"a log position that is no number", "GET", "/api/log?after=-1", "", {}, 400, "\"after\""},
    };
    for (const Case& c : cases) {
        auto client = view.client();
        Result response = c.method == "GET"
                              ? client->Get(c.path.c_str(), c.headers)
                              : client->Post(c.path.c_str(), c.headers, c.body, "application/octet-stream");
        ASSERT_TRUE(response) << c.what;
        EXPECT_EQ(response->status, c.status) << c.what << ": " << response->body;
        EXPECT_NE(response->body.find(c.says), std::string::npos) << c.what << ": " << response->body;
    }
    // After all that the reader is still there and an upload of the right kind works.
    auto placed = view.post("/api/sim/place?plugin=nitgen&device=1", png);
    EXPECT_EQ(placed->status, 200) << placed->body;
    EXPECT_NE(readerOf(view.state(), "Nitgen "), nullptr);
}

// What a POST's headers announce is judged before its body is read, at once
// and with the cause named; the connection is closed after such a refusal.
TEST(ViewServer, RefusesBodiesByTheirHeadersAtOnce) {
    View view;
    const std::string head =
        "POST /api/sim/lift?plugin=nitgen&device=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Olm-View: 1\r\n";
    const std::vector<std::tuple<const char*, std::string, const char*, const char*>> cases = {
        {"a negative length", "Content-Length: -1\r\n\r\n", "400", "Content-Length \"-1\" is not a number of bytes"},
        {"a length that is no number", "Content-Length: lots\r\n\r\n", "400", "\"lots\" is not a number of bytes"},
        {"no length", "\r\n", "411", "a POST needs a Content-Length (0 for no body)"},
        {"a chunked body", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "411",
         "Transfer-Encoding chunked is not taken"},
        {"a form", "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 4000\r\n\r\n", "400",
         "not a form (multipart/form-data; boundary=b)"},
    };
    for (const auto& [what, rest, status, says] : cases) {
        RawConnection connection(view.port());
        ASSERT_TRUE(connection.connected() && connection.write(head + rest)) << what;
        std::string answer;
        const auto end = std::chrono::steady_clock::now() + 4000ms;
        while (connection.readUntil(end, answer) && !connection.timedOut()) {}
        EXPECT_EQ(answer.rfind(std::string("HTTP/1.1 ") + status, 0), 0u) << what << ": " << answer;
        EXPECT_NE(answer.find(says), std::string::npos) << what << ": " << answer;
        EXPECT_NE(answer.find("Connection: close"), std::string::npos) << what << ": " << answer;
        EXPECT_FALSE(connection.timedOut()) << what << ": the connection stays open after the refusal";
    }
    EXPECT_FALSE(view.state().is_null()) << "the server goes on";
}

// Another frame under a finger that stays would never be seen: placing is
// refused until the finger is lifted, and then the upload shows.
TEST(ViewServer, PlacingWhileAFingerRestsIsRefusedUntilItIsLifted) {
    View view({simulated("Nitgen")});
    ASSERT_EQ(view.post("/api/sim/attach?plugin=nitgen")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) { return readerOf(s, "Nitgen ") != nullptr; }));
    ASSERT_EQ(view.post("/api/sim/place?plugin=nitgen&device=1")->status, 200);
    ASSERT_TRUE(view.waitFor([](const Json& s) {
        const Json* r = readerOf(s, "Nitgen ");
        return r != nullptr && !(*r)["image"].is_null();
    }));
    const uint64_t first = (*readerOf(view.state(), "Nitgen "))["image"]["sequence"];
    const std::string frame = fileBytes(kFingerprints / "fvc2002_db1_102_1.pgm");
    for (const std::string& body : {frame, std::string()}) {
        auto refused = view.post("/api/sim/place?plugin=nitgen&device=1", body);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 409) << refused->body;
        EXPECT_NE(refused->body.find("a finger rests on device 1 already: lift it first"), std::string::npos)
            << refused->body;
    }
    // At once after the lift: the placement waits for the reader to see it.
    ASSERT_EQ(view.post("/api/sim/lift?plugin=nitgen&device=1")->status, 200);
    auto placed = view.post("/api/sim/place?plugin=nitgen&device=1", frame);
    ASSERT_EQ(placed->status, 200) << placed->body;
    EXPECT_TRUE(view.waitFor([first](const Json& s) {
        const Json* r = readerOf(s, "Nitgen ");
        return r != nullptr && (*r)["image"]["sequence"].get<uint64_t>() > first;
    })) << "the uploaded frame shows";
}

// The SecuGen object's operations are offered by name, and failing one by
// name reaches the simulator.
TEST(ViewServer, SecugenOperationsGoByTheirNames) {
    View view({simulated("Secugen")});
    const Json operations = view.state()["plugins"][0]["simulator"]["operations"];
    for (const char* name : {"destroy", "setDeviceKind", "initialise", "listDevices", "openDevice", "closeDevice",
                             "getDeviceRecord", "grabImage", "CreateSGFPMObject"}) {
        EXPECT_NE(std::find(operations.begin(), operations.end(), name), operations.end())
            << name << " in " << operations.dump();
        auto failed = view.post(std::string("/api/sim/fail?plugin=secugen&operation=") + name);
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->status, 200) << name << ": " << failed->body;
    }
    for (const Json& operation : operations)
        EXPECT_FALSE(operation.get<std::string>().size() > 2 && operation.get<std::string>().rfind("op", 0) == 0 &&
                     std::isdigit(static_cast<unsigned char>(operation.get<std::string>()[2])))
            << operations.dump();
}

TEST(ViewServer, SimulatorControlsOnlyWhereASimulatorIsLoaded) {
    // A Futronic plug-in alone in a folder: no simulator beside it, and no
    // vendor library for its module to start with.
    const fs::path folder = fs::path(OLM_HOST_SCRATCH) / "view-no-simulator";
    fs::create_directories(folder);
    const fs::path plugin = folder / olmtest::platformFile("libOlmModuleFutronic.so");
    // Removed first: MinGW's copy_file does not overwrite.
    fs::remove(plugin);
    fs::copy_file(olmtest::pluginPath("libOlmModuleFutronic.so"), plugin);
    View view({{plugin.string(), "", "its vendor file is missing"}, simulated("Nitgen")});
    const Json state = view.state();
    ASSERT_EQ(state["plugins"].size(), 2u);
    const Json& futronic = state["plugins"][0]["id"] == "futronic" ? state["plugins"][0] : state["plugins"][1];
    EXPECT_TRUE(futronic["simulator"].is_null());
    EXPECT_FALSE(futronic["running"].get<bool>());
    // The start's failure, with what olm-capture view found out about it.
    const std::string error = futronic["error"];
    EXPECT_EQ(error.rfind("start: ", 0), 0u) << error;
    EXPECT_EQ(error.substr(error.size() - std::min(error.size(), size_t(28))), ": its vendor file is missing") << error;
    for (const char* path : {"/api/sim/attach?plugin=futronic", "/api/sim/place?plugin=futronic&device=3",
                             "/api/sim/fail?plugin=futronic&operation=ftrScanGetImage2"}) {
        auto response = view.post(path);
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 404) << path;
        EXPECT_NE(response->body.find("no simulated vendor library"), std::string::npos) << response->body;
    }
}

TEST(ViewServer, EventStreamSendsStateAndLogAsThingsHappen) {
    View view;
    std::mutex mutex;  // guards received
    std::string received;
    std::atomic<bool> sawReader{false};
    // The request blocks for as long as the stream is open, so it needs its own thread. Returning
    // false from the callback ends it from the client's side.
    std::thread reader([&] {
        auto client = view.client();
        client->Get("/api/events", [&](const char* data, size_t length) {
            std::lock_guard<std::mutex> lock(mutex);
            received.append(data, length);
            // Searches everything received so far, because a chunk may end in the middle of an
            // event.
            if (received.find("\"reader-added\"") != std::string::npos) {
                sawReader = true;
                return false;  // leave mid-stream
            }
            return true;
        });
    });
    // Nothing waits for the stream to open first, so the attach may come before or after it. The
    // test expects the log entry in both cases.
    ASSERT_EQ(view.post("/api/sim/attach?plugin=nitgen")->status, 200);
    const auto deadline = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
    while (!sawReader && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Join before the ASSERT: a failing ASSERT returns from the test, and destroying a thread that
    // is still joinable ends the whole program.
    reader.join();
    ASSERT_TRUE(sawReader);
    std::lock_guard<std::mutex> lock(mutex);
    // The retry line, which tells a browser how long to wait before reconnecting, must be the very
    // first thing sent.
    EXPECT_EQ(received.rfind("retry: ", 0), 0u);
    // In an event stream the event name and its data are separate lines, so this also checks that
    // the JSON object starts right on the data line.
    EXPECT_NE(received.find("event: state\ndata: {"), std::string::npos);
    EXPECT_NE(received.find("event: log\ndata: {"), std::string::npos);
    // The client left; the server goes on.
    EXPECT_FALSE(view.state().is_null());
}

TEST(ViewServer, ManyClientsAndClientsThatLeave) {
    constexpr size_t kStreams = 4;
    View view(allPlugins(), kStreams);
    // Streams up to the limit are served; one more is refused, not queued.
    std::atomic<bool> release{false};
    std::atomic<int> open{0};
    std::vector<std::thread> streams;
    for (size_t i = 0; i < kStreams; ++i)
        streams.emplace_back([&] {
            auto client = view.client();
            bool counted = false;
            client->Get("/api/events", [&](const char*, size_t) {
                if (!counted) ++open;
                counted = true;
                return !release.load();
            });
        });
    const auto deadline = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
    while (open < int(kStreams) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(open.load(), int(kStreams));
    auto refused = view.client()->Get("/api/events");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);

    // Many ordinary requests at once, some cut off before reading the answer.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 32; ++i)
        clients.emplace_back([&, i] {
            if (i % 4 == 0) {
                // Asks, and hangs up before the answer is read.
                RawConnection raw(view.port());
                raw.write("GET /view.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
                raw.close();
                return;
            }
            auto response = view.client()->Get(i % 2 ? "/api/state" : "/");
            if (response && response->status == 200) ++answered;
        });
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(answered.load(), 24);

    release = true;
    // A change wakes the streams, which then see that their clients leave.
    ASSERT_EQ(view.post("/api/sim/attach?plugin=nitgen")->status, 200);
    for (std::thread& stream : streams) stream.join();
    // Their places are free again, once the server has seen them hang up.
    std::atomic<bool> gotOne{false};
    const auto freed = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
    while (!gotOne && std::chrono::steady_clock::now() < freed) {
        view.client()->Get("/api/events", [&](const char*, size_t) {
            gotOne = true;
            return false;
        });
        if (!gotOne) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gotOne);
}

// Connections that send nothing, or half a request, neither keep a request
// waiting nor stay open for ever.
TEST(ViewServer, IdleAndHalfOpenConnectionsDoNotHoldUpRequests) {
    View view({simulated("Nitgen")});
    std::vector<std::unique_ptr<RawConnection>> idle;
    const std::string half = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 40; ++i) {
        idle.push_back(std::make_unique<RawConnection>(view.port()));
        EXPECT_TRUE(idle.back()->connected());
        if (i % 2 == 0) {
            EXPECT_TRUE(idle.back()->write(half));
        }
    }
    // Answered while they all stay open: well within the 2 s and 5 s the
    // server gives them before closing them.
    const std::string answer =
        rawRequest(view.port(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1500ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    // Then the server closes every one of them (a half request may get a
    // refusal first).
    const auto end = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
    for (const auto& connection : idle) {
        std::string ignored;
        bool closed = false;
        while (!closed && !connection->timedOut()) closed = !connection->readUntil(end, ignored);
        EXPECT_TRUE(closed) << "connection left open";
    }
}

TEST(ViewServer, StopsWithStreamsStillOpen) {
    // Held by pointer so that the test can choose the moment of destruction and run it on another
    // thread.
    auto view = std::make_unique<View>();
    std::atomic<bool> connected{false};
    std::thread stream([&] {
        auto client = view->client();
        // The callback never asks to leave, so the stream has to be ended by the server stopping.
        client->Get("/api/events", [&](const char*, size_t) {
            connected = true;
            return true;
        });
    });
    const auto deadline = std::chrono::steady_clock::now() + 3 * olmtest::kWait;
    while (!connected && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // From here on the stream thread no longer touches view, which makes it possible to destroy
    // view while the request is still running.
    ASSERT_TRUE(connected);
    // Runs aside so that the time can be measured: called directly, a stop that hangs would block
    // the test before it could report anything.
    auto stopped = std::async(std::launch::async, [&] { view.reset(); });
    EXPECT_EQ(stopped.wait_for(3 * olmtest::kWait), std::future_status::ready);
    stopped.wait();
    // Returns once the request has ended, so this also shows that the client was let go.
    stream.join();
}

}  // namespace

namespace {

using GreyFrame = olm::tools::GreyImage;

TEST(ViewImages, UploadsOfEveryFormatGiveTheSamePixels) {
    GreyFrame reference;
    std::string error;
    ASSERT_TRUE(olm::capture::decodeUpload(fileBytes(kFingerprints / "fvc2000_db1_101_1.pgm"), reference, error))
        << error;
    ASSERT_EQ(reference.width, 300);
    ASSERT_EQ(reference.height, 300);

    std::string ascii = "P2\n# written by the test\n300 300\n255\n";
    for (size_t i = 0; i < reference.pixels.size(); ++i)
        ascii += std::to_string(reference.pixels[i]) + (i % 20 == 19 ? "\n" : " ");
    const std::string png = olm::capture::encodeGreyPng(reference.pixels.data(), reference.width, reference.height);
    for (const auto& [format, bytes] : {std::pair<const char*, std::string>{"ASCII PGM", ascii}, {"PNG", png}}) {
        GreyFrame decoded;
        ASSERT_TRUE(olm::capture::decodeUpload(bytes, decoded, error)) << format << ": " << error;
        EXPECT_EQ(decoded.width, reference.width) << format;
        EXPECT_EQ(decoded.height, reference.height) << format;
        EXPECT_TRUE(decoded.pixels == reference.pixels) << format;
    }
}

TEST(ViewImages, MalformedUploadsAreRefused) {
    const std::string png = olm::capture::encodeGreyPng(std::vector<uint8_t>(64 * 64, 7).data(), 64, 64);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"nothing", ""},
        {"a JPEG", "\xff\xd8\xff\xe0 JFIF"},
        {"a PGM header only", "P5\n10 10\n255\n"},
        {"PGM samples of 16 bits", "P2\n2 1\n65535\n1 2\n"},
        {"an ASCII PGM short of pixels", "P2\n3 3\n255\n1 2 3\n"},
        {"an ASCII PGM pixel above its maximum", "P2\n1 1\n15\n16\n"},
        {"a frame of more pixels than allowed", "P2\n5000 5000\n255\n0\n"},
        {"a frame wider than allowed", "P5\n5000 10\n255\n" + std::string(5000 * 10, '\x80')},
        {"a PNG cut short", png.substr(0, png.size() / 2)},
        {"a PNG with a bad header", png.substr(0, 12) + std::string(png.size() - 12, '\0')},
    };
    for (const auto& [what, bytes] : cases) {
        GreyFrame frame;
        std::string error;
        EXPECT_FALSE(olm::capture::decodeUpload(bytes, frame, error)) << what;
        EXPECT_FALSE(error.empty()) << what;
    }
}

TEST(ViewImages, FittingCutsOrWidensAboutTheCentre) {
    GreyFrame frame{4, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case {
        int32_t width, height;
        std::vector<uint8_t> pixels;
    };
    for (const Case& c : {Case{4, 2, {1, 2, 3, 4, 5, 6, 7, 8}}, Case{2, 2, {2, 3, 6, 7}},
                          Case{6, 4, {255, 255, 255, 255, 255, 255, 255, 1,   2,   3,   4,   255,  //
                                      255, 5,   6,   7,   8,   255, 255, 255, 255, 255, 255, 255}},
                          Case{2, 1, {2, 3}}}) {
        const GreyFrame fitted = olm::capture::fitFrame(frame, c.width, c.height);
        EXPECT_EQ(fitted.width, c.width);
        EXPECT_EQ(fitted.height, c.height);
        EXPECT_EQ(fitted.pixels, c.pixels) << c.width << " x " << c.height;
    }
}

}  // namespace
