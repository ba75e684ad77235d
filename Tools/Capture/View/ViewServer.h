// olm-capture view: the plug-ins' readers and fingers live in a browser. An
// HTTP server on the loopback address serves a page built into the program,
// a stream of server-sent events, the readers' images and analysis masks,
// and the simulator controls of the plug-ins that have a simulator.
#ifndef OLM_CAPTURE_VIEW_SERVER_H
#define OLM_CAPTURE_VIEW_SERVER_H

#include <cstddef>
#include <memory>
#include <stdexcept>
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
    // Binds the address; throws ViewPortInUse when another socket has the
    // port, std::runtime_error when it cannot otherwise.
    ViewServer(ViewHub& hub, const ViewOptions& options);
    // Stops serving if still serving.
    ~ViewServer();
    ViewServer(const ViewServer&) = delete;
    ViewServer& operator=(const ViewServer&) = delete;

    int port() const;
    // "http://127.0.0.1:8080/": where a browser on this machine reaches the
    // server (for a wildcard address, 0.0.0.0 or ::, the loopback address).
    std::string address() const;
    // Where other machines reach it: for a wildcard address, this machine's
    // first address that is not a loopback one; empty when listening on a
    // loopback address or none is known.
    std::string otherMachinesAddress() const;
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

// The port asked for is taken by another program (or another view).
class ViewPortInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace olm::capture

#endif
