// How the view's listening socket holds its port, which differs by system.
// Any thread; the acceptor is the caller's.
#ifndef OLM_CAPTURE_VIEW_LISTENING_PORT_H
#define OLM_CAPTURE_VIEW_LISTENING_PORT_H

#include <boost/asio/ip/tcp.hpp>

namespace olm::capture {

// Before bind: a second server may not bind the port beside this one (and
// share its connections), while a restarted one binds it at once though
// connections of the last one linger.
void holdPortAlone(boost::asio::ip::tcp::acceptor& acceptor, boost::system::error_code& error);

}  // namespace olm::capture

#endif
