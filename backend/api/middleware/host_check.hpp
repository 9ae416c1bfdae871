#pragma once

#include <string_view>

#include "utils/http.hpp"

namespace trelvo::middleware {

// While the server listens on a loopback address, a browser page whose name an attacker
// rebound to 127.0.0.1 could reach it and pass any X-ROLE; such a page's requests carry the
// attacker's name in Host. So a request whose Host names anything but localhost, 127.0.0.1,
// [::1] or the listen address (any port) is answered 421 and reaches nothing else; so is one
// whose absolute-form target ("http://host/...") names another host. Listening
// on another address, every request goes on.
utils::Handler RefuseForeignHosts(std::string_view listenHost, utils::Handler next);

}  // namespace trelvo::middleware
