// The one way into Boost.Asio and Boost.Beast for the server. Boost 1.74's
// coroutine support uses std::exchange without including <utility>, so that
// header must come first.
#pragma once

#include <utility>

// Boost 1.74 turns its coroutine support on for clang only with the old
// coroutines TS; clang 14 has the C++20 coroutines that GCC uses here.
#if defined(__clang__) && defined(__cpp_impl_coroutine) && !defined(BOOST_ASIO_HAS_CO_AWAIT)
#define BOOST_ASIO_HAS_CO_AWAIT 1
#endif

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace corvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

}  // namespace corvane::server
