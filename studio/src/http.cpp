/*
 * Decides what a request may have. Plain requests go through answer, which returns a complete
 * response; WebSocket upgrades go through check_upgrade, which returns a status alone. Both call
 * target_path first and find_token second, so a malformed target is refused before the token is
 * looked at. A page load with the token in its query gets a cookie, which find_token accepts on
 * later requests. No state is kept between calls.
 */
#include "http.h"

#include <cstddef>

#include "assets.h"

namespace zelk::studio::detail {

namespace {

// Scripts have no entry of their own and fall under default-src, so the browser runs scripts
// loaded from this server and refuses inline ones. Inline styles and data: images are let through.
constexpr char kPolicy[] =
    "default-src 'self'; connect-src 'self' ws: ; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:";

void secure(Response& response) {
  response.set(http::field::server, "zelk-studio");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Content-Security-Policy", kPolicy);
}

// The value of `name` among "a=1&b=2" or "a=1; b=2" pairs split at `separator`.
bool find_pair(std::string_view pairs, char separator, std::string_view name,
               std::string_view& value) {
  // The first pair with the name wins, even if a later one repeats it. In "a=1; b=2" split at ';',
  // the second pair is " b=2"; its leading space goes before the name is compared.
  while (!pairs.empty()) {
    std::size_t const end = pairs.find(separator);
    std::string_view pair = pairs.substr(0, end);
    pairs = end == std::string_view::npos ? std::string_view() : pairs.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ')
      pair.remove_prefix(1);
    std::size_t const equal = pair.find('=');
    if (equal != std::string_view::npos && pair.substr(0, equal) == name) {
      value = pair.substr(equal + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool token_equal(std::string_view given, std::string const& token) {
  // Every byte of the longer of the two is looked at, whatever differs.
  std::size_t const length = std::max(given.size(), token.size());
  // Unequal lengths must fail by themselves: the shorter text is padded with zero bytes below, so
  // "ab" and "ab" plus a zero byte would otherwise compare equal.
  unsigned char differ = given.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    unsigned char const a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    unsigned char const b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    differ |= static_cast<unsigned char>(a ^ b);
  }
  return differ == 0;
}

bool target_path(std::string_view target, std::string_view& path) {
  if (target.empty() || target.front() != '/')
    return false;
  path = target.substr(0, target.find('?'));
  return true;
}

// A wrong or missing query token falls through to the cookies. Values are compared as sent, with
// no percent-decoding.
TokenSource find_token(Request const& request, std::string const& token) {
  std::string_view const target(request.target().data(), request.target().size());
  std::size_t const question = target.find('?');
  std::string_view value;
  if (question != std::string_view::npos &&
      find_pair(target.substr(question + 1), '&', "token", value) && token_equal(value, token))
    return TokenSource::Query;
  // Every Cookie header counts; a browser sends one.
  auto const cookies_fields = request.equal_range(http::field::cookie);
  for (auto field = cookies_fields.first; field != cookies_fields.second; ++field) {
    std::string_view const cookies(field->value().data(), field->value().size());
    if (find_pair(cookies, ';', kCookie, value) && token_equal(value, token))
      return TokenSource::Cookie;
  }
  return TokenSource::None;
}

Response text_response(http::status status, std::string text, unsigned version, bool keep_alive) {
  Response response(status, version);
  secure(response);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::cache_control, "no-store");
  response.body() = std::move(text);
  response.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must come after the body is filled.
  response.prepare_payload();
  return response;
}

Response answer(Request const& request, std::string const& token) {
  unsigned const version = request.version();
  bool const keep_alive = request.keep_alive();
  std::string_view const target(request.target().data(), request.target().size());
  std::string_view path;
  if (!target_path(target, path))
    return text_response(http::status::bad_request, "bad request target\n", version, false);
  TokenSource const source = find_token(request, token);
  // Comes before the method and path checks, so without a token a known path and an unknown one
  // give the same 403.
  if (source == TokenSource::None)
    return text_response(http::status::forbidden, "a valid token is needed\n", version, keep_alive);
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response response = text_response(http::status::method_not_allowed,
                                      "only GET and HEAD are served\n", version, keep_alive);
    response.set(http::field::allow, "GET, HEAD");
    return response;
  }
  Asset const* asset = find_asset(path);
  if (asset == nullptr)
    return text_response(http::status::not_found, "not found\n", version, keep_alive);

  Response response(http::status::ok, version);
  secure(response);
  response.set(http::field::content_type, asset->type);
  bool const index = std::string_view(asset->path) == "/index.html";
  if (index) {
    response.set(http::field::cache_control, "no-store");
    // A request that came with the cookie has it already. HttpOnly keeps page scripts from reading
    // it, and with no expiry it lasts for the browser session.
    if (source == TokenSource::Query)
      response.set(http::field::set_cookie,
                   std::string(kCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  }
  response.keep_alive(keep_alive);
  if (request.method() == http::verb::head) {
    // A HEAD answer states the size a GET would send but leaves the body empty; prepare_payload
    // would set the length to 0 here.
    response.content_length(asset->size);
  } else {
    response.body().assign(reinterpret_cast<char const*>(asset->bytes), asset->size);
    response.prepare_payload();
  }
  return response;
}

http::status check_upgrade(Request const& request, std::string const& token) {
  std::string_view const target(request.target().data(), request.target().size());
  std::string_view path;
  if (!target_path(target, path))
    return http::status::bad_request;
  if (find_token(request, token) == TokenSource::None)
    return http::status::forbidden;
  if (path != "/ws")
    return http::status::not_found;
  // A browser names the page that opens the socket: it must be this server's own.
  auto const origin = request.find(http::field::origin);
  if (origin != request.end()) {
    auto const host = request.find(http::field::host);
    if (host == request.end() || origin->value() != "http://" + std::string(host->value()))
      return http::status::forbidden;
  }
  return http::status::ok;
}

}  // namespace zelk::studio::detail
