// The studio's HTTP rules: the token (query or cookie, compared in constant time), the Origin of
// a WebSocket, and the answers to plain requests (the page's assets, or a refusal).
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/http.hpp>

namespace zelk::studio::detail {

namespace http = boost::beast::http;

using Request = http::request<http::empty_body>;
using Response = http::response<http::string_body>;

// The cookie a good query token sets, so that the page's assets and its WebSocket carry it.
inline constexpr char kCookie[] = "zelk_studio";

// Whether `given` is `token`, in a time that does not depend on where they differ.
bool token_equal(std::string_view given, std::string const& token);

// Where a request's good token came from.
enum class TokenSource { None, Query, Cookie };
TokenSource find_token(Request const& request, std::string const& token);

// The path of an origin-form target ("/assets/x.js?token=T" gives "/assets/x.js"); false for
// any other form ("http://host/x", "*", "").
bool target_path(std::string_view target, std::string_view& path);

// The answer to a request that is not a WebSocket upgrade: 400 for a target that is not a path,
// 403 without a good token, 405 for a method but GET and HEAD, 404 for a path that is not an
// asset, else the asset (index.html for "/", with the cookie when the token came in the query).
Response answer(Request const& request, std::string const& token);

// Why a WebSocket upgrade is refused (a status and a short text), or `http::status::ok`.
http::status check_upgrade(Request const& request, std::string const& token);

// A short text answer with the studio's security headers.
Response text_response(http::status status, std::string text, unsigned version, bool keep_alive);

}  // namespace zelk::studio::detail
