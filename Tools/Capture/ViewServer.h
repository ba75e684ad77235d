// olm-capture view: the plug-ins' readers and fingers live in a browser. An
// HTTP server on the loopback address serves a page built into the program,
// a stream of server-sent events, the readers' images and analysis masks,
// and the simulator controls of the plug-ins that have a simulator.
#ifndef OLM_CAPTURE_VIEW_SERVER_H
#define OLM_CAPTURE_VIEW_SERVER_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace olm::capture {

class ViewHub;

struct ViewOptions {
    // Plug-ins as paths or brand words; empty for every plug-in found in the
    // default folders.
    std::vector<std::string> plugins;
    // The address to listen on; any other than a loopback address lets other
    // machines in.
    std::string listen = "127.0.0.1";
    int port = 8080;  // 0: any free port
    // Largest upload (an image to place), in bytes.
    size_t uploadLimit = 4 << 20;
    // Event streams served at once; more are refused (503) so that ordinary
    // requests always find a thread.
    size_t maxEventStreams = 16;
};

// The HTTP server over a hub. Thread affinity: construction, start, stop and
// destruction on one thread; requests run on the server's own threads.
class ViewServer {
public:
    // Binds the address; throws std::runtime_error when it cannot.
    ViewServer(ViewHub& hub, const ViewOptions& options);
    // Stops serving if still serving.
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    int port() const;
    // "http://127.0.0.1:8080/"
    std::string address() const;
    // Serves on a thread of its own until stop.
    void start();
    // Ends every event stream and every request, then returns.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// 127.0.0.1 and the like: only this machine reaches it.
bool isLoopbackAddress(const std::string& address);

}  // namespace olm::capture

#endif
