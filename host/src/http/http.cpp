/*
 * Reads the parts of a request and routes it to a handler by path and method. route, nest and
 * merge build the router's list of patterns, throwing std::logic_error on what they refuse; handle
 * only reads it. A request is matched on its undecoded segments and passes the layers of the
 * chosen route, and only then are its captures decoded and its nested prefix removed for the
 * handler. handle keeps pointers into the list while suspended, so the router must stay alive and
 * unchanged until it finishes.
 */
#include "http/http.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "strevalix/fingerprint.hpp"
#include "strevalix/hex.hpp"
#include "util/text.hpp"

namespace strevalix_host::http {

namespace {

// Drops one leading "/" and keeps empty pieces, so a trailing slash matters: "/a" gives {"a"} and
// "/a/" gives {"a", ""}. Both "" and "/" give one empty segment. The views point into the text of
// `path`, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    if (!path.empty() && path.front() == '/') pos = 1;
    while (pos <= path.size()) {
        auto slash = path.find('/', pos);
        if (slash == std::string_view::npos) slash = path.size();
        out.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

constexpr std::array<std::pair<std::string_view, Method>, 7> kMethods{{
    {"GET", Method::Get},
    {"HEAD", Method::Head},
    {"POST", Method::Post},
    {"PUT", Method::Put},
    {"DELETE", Method::Delete},
    {"PATCH", Method::Patch},
    {"OPTIONS", Method::Options},
}};

}  // namespace

Method parse_method(std::string_view text) {
    for (const auto& [name, m] : kMethods)
        if (name == text) return m;
    return Method::Other;
}

std::string_view method_name(Method m) {
    for (const auto& [name, mm] : kMethods)
        if (mm == m) return name;
    return "OTHER";
}

bool PeerCertFingerprint::matches(std::string_view other) const {
    return strevalix::quic::fingerprints_equal(hex, other);
}

unsigned status_for(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound:
            return 404;
        case ErrorKind::InvalidInput:
            return 400;
        case ErrorKind::Conflict:
            return 409;
        case ErrorKind::Unavailable:
            return 503;
        case ErrorKind::Internal:
            break;
    }
    return 500;
}

std::string PeerAddr::to_string() const {
    const auto addr = endpoint.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
    return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

// The first match in arrival order wins. The view points into the stored field, so changing the
// headers may invalidate it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (text::ascii_iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (text::ascii_iequals(k, name)) out.emplace_back(v);
    return out;
}

// The new field goes to the end; it does not take the place of the one removed.
void Headers::set(std::string_view name, std::string value) {
    remove(name);
    add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(text::ascii_lower(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return text::ascii_iequals(f.first, name); });
}

std::string_view Request::path() const {
    std::string_view t(target);
    return t.substr(0, t.find('?'));
}

std::string_view Request::query() const {
    std::string_view t(target);
    const auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

// Splits on "&" and the first "=" before decoding, so escaped separators stay inside the value:
// "a=1%262&&b" gives ("a", "1&2") and ("b", ""). The empty piece between the two "&" is skipped.
std::vector<std::pair<std::string, std::string>> Request::query_params() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string_view q = query();
    while (!q.empty()) {
        auto amp = q.find('&');
        std::string_view pair = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (pair.empty()) continue;
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
            out.emplace_back(percent_decode(pair, true), std::string());
        } else {
            out.emplace_back(percent_decode(pair.substr(0, eq), true),
                             percent_decode(pair.substr(eq + 1), true));
        }
    }
    return out;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    for (auto& [k, v] : query_params())
        if (k == name) return std::move(v);
    return std::nullopt;
}

std::optional<std::string_view> Request::path_param(std::string_view name) const {
    const auto it = path_params.find(name);
    if (it == path_params.end()) return std::nullopt;
    return std::string_view(it->second);
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
    Response r;
    r.status = status;
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

std::string percent_decode(std::string_view in, bool plus_is_space) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        // The second digit sits at i + 2, so an escape cut off by the end, such as "%4", is copied
        // as written. For "%41" the digits give 4 * 16 + 1 = 65, the letter "A".
        if (c == '%' && i + 2 < in.size()) {
            const int hi = strevalix::hex_digit_value(in[i + 1]);
            const int lo = strevalix::hex_digit_value(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_is_space && c == '+' ? ' ' : c);
    }
    return out;
}

namespace {

bool is_capture(std::string_view seg) {
    return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// The size check also keeps pattern[i] in range below. "/a/{id}" matches "/a/7" but not "/a/",
// whose last segment is empty.
bool segments_match(const std::vector<std::string>& pattern,
                    const std::vector<std::string_view>& segs) {
    if (pattern.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        if (is_capture(pattern[i])) {
            if (segs[i].empty()) return false;
        } else if (pattern[i] != segs[i]) {
            return false;
        }
    }
    return true;
}

void check_pattern(std::string_view pattern, const std::vector<std::string>& segments) {
    if (pattern.empty() || pattern.front() != '/')
        throw std::logic_error(fmt::format("route path `{}` must begin with `/`", pattern));
    for (const auto& seg : segments) {
        const bool capture = is_capture(seg);
        // The first brace after the opening one must be the last character, and a name must stand
        // between them: "{}" and "{a}b}" are refused. Other segments may hold no brace, so "x{a}"
        // is refused rather than matched literally.
        const bool bad_capture =
            capture ? seg.size() == 2 || seg.find_first_of("{}", 1) != seg.size() - 1
                    : seg.find_first_of("{}") != std::string::npos;
        if (bad_capture || (!seg.empty() && (seg.front() == ':' || seg.front() == '*')))
            throw std::logic_error(
                fmt::format("route path `{}`: invalid segment `{}`", pattern, seg));
    }
}

// Several patterns can match one path and repeat a method, so each is listed once. HEAD follows
// GET because handle serves it from the GET handler: Get, Post, Get becomes "GET, HEAD, POST".
std::string allow_text(const std::vector<Method>& allowed) {
    std::vector<Method> distinct;
    auto add = [&](Method m) {
        if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(m);
    };
    for (auto m : allowed) {
        add(m);
        if (m == Method::Get) add(Method::Head);
    }
    std::string allow;
    for (auto m : distinct) {
        if (!allow.empty()) allow += ", ";
        allow += method_name(m);
    }
    return allow;
}

}  // namespace

// A trailing slash on the prefix survives a root pattern: "/a/" + "/" gives "/a/", which matches a
// different path than the "/a" made from "/a" + "/".
std::string join_path(std::string_view prefix, std::string_view path) {
    std::string out(prefix);
    if (!prefix.empty() && prefix.back() == '/') {
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        out += path;
    } else if (path != "/" && !path.empty()) {
        out += path;
    }
    return out;
}

// Finds the entry with this exact pattern text or appends one. "/a/{x}" and "/a/{y}" are therefore
// separate entries. The check comes before the append, so a refused pattern leaves the list as it
// was. The reference holds only until routes_ next grows.
Router::PathRoute& Router::path_route(std::string pattern) {
    for (auto& r : routes_)
        if (r.pattern == pattern) return r;
    PathRoute r;
    for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
    check_pattern(pattern, r.segments);
    r.pattern = std::move(pattern);
    routes_.push_back(std::move(r));
    return routes_.back();
}

Router& Router::route(Method method, std::string pattern, Handler handler) {
    PathRoute& r = path_route(std::move(pattern));
    for (const auto& [m, h] : r.methods)
        if (m == method)
            throw std::logic_error(
                fmt::format("{} {} is routed twice", method_name(method), r.pattern));
    r.methods.emplace_back(method, std::move(handler));
    return *this;
}

Router& Router::route(Method method, std::string pattern, SyncHandler handler) {
    return route(method, std::move(pattern),
                 Handler([h = std::move(handler)](Request req) -> boost::asio::awaitable<Response> {
                     co_return h(req);
                 }));
}

Router& Router::handler_checks_captures(std::string_view pattern) {
    for (auto& r : routes_) {
        if (r.pattern == pattern) {
            r.handler_checks = true;
            return *this;
        }
    }
    throw std::logic_error(fmt::format("route path `{}` is not routed", pattern));
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

// Works on decoded text, because "%2F" passes the segment split and becomes "/" only afterwards.
// Dots are refused only when the value is exactly "..", so "a..b" passes.
bool Router::safe_capture(std::string_view value) {
    if (value == "..") return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        // A plain char may be signed; without the cast, bytes of non-ASCII UTF-8 text would then
        // be negative and count as control characters.
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

Router& Router::layer(Middleware layer) {
    for (auto& r : routes_) r.layers.push_back(layer);
    return *this;
}

Router& Router::nest(std::string_view prefix, Router inner) {
    const auto segs = split_path(prefix);
    if (prefix.size() < 2 || prefix.front() != '/' ||
        std::any_of(segs.begin(), segs.end(), [](std::string_view s) {
            return is_capture(s) || (!s.empty() && (s.front() == ':' || s.front() == '*'));
        }))
        throw std::logic_error(fmt::format("invalid nesting prefix `{}`", prefix));
    std::string strip(prefix);
    // The slash after the prefix must stay as the start of the remaining path: nested under
    // "/api/", the target "/api/x" reaches the handler as "/x".
    if (strip.back() == '/') strip.pop_back();
    for (auto& r : inner.routes_) {
        PathRoute& mine = path_route(join_path(prefix, r.pattern));
        // Layers and strip belong to the whole path, not to one method, so a path that already has
        // methods takes more only when neither side has layers and both remove the same prefix.
        if (!mine.methods.empty() &&
            (!mine.layers.empty() || !r.layers.empty() || mine.strip != strip + r.strip))
            throw std::logic_error(fmt::format("route path `{}` nested twice", mine.pattern));
        // route finds the entry that already exists, so routes_ does not grow and `mine` stays
        // valid. A method that the path already has makes it throw.
        for (auto& [m, h] : r.methods) route(m, mine.pattern, std::move(h));
        PathRoute& joined = path_route(mine.pattern);
        joined.layers = std::move(r.layers);
        // Prefixes add up over nested routers: a route under "/b", nested again under "/a", strips
        // "/a/b".
        joined.strip = strip + r.strip;
        joined.handler_checks = r.handler_checks;
    }
    return *this;
}

// Only equal pattern text counts as a duplicate. Routes taken over keep their layers and strip and
// come after this router's own, so handle tries them later when two patterns match one path.
Router& Router::merge(Router other) {
    for (auto& r : other.routes_) {
        for (const auto& mine : routes_)
            if (mine.pattern == r.pattern)
                throw std::logic_error(fmt::format("route path `{}` merged twice", r.pattern));
        routes_.push_back(std::move(r));
    }
    if (!fallback_) fallback_ = std::move(other.fallback_);
    if (!rejection_) rejection_ = std::move(other.rejection_);
    if (!before_body_) before_body_ = std::move(other.before_body_);
    return *this;
}

Router& Router::rejections(Rejection make) {
    rejection_ = std::move(make);
    return *this;
}

Response Router::reject(unsigned status, std::string_view message) const {
    if (rejection_) return rejection_(status, message);
    return Response::text(status, std::string(message) + "\n");
}

Router& Router::before_body(HeadCheck check) {
    before_body_ = std::move(check);
    return *this;
}

std::optional<Response> Router::check_before_body(const Request& head) const {
    if (!before_body_) return std::nullopt;
    return before_body_(head);
}

bool Router::match(const PathRoute& r, const std::vector<std::string_view>& segs) {
    return segments_match(r.segments, segs);
}

PathPattern::PathPattern(std::string_view pattern) {
    for (auto seg : split_path(pattern)) segments_.emplace_back(seg);
}

bool PathPattern::matches(std::string_view path) const {
    return segments_match(segments_, split_path(path));
}

// Counts `depth` down from the outermost layer to 0, where `inner` runs. With layers {A, B}, B
// runs first, its `next` runs A, and A's `next` runs `inner`. A layer that does not call `next`
// ends the chain with its own answer. `next` refers to `r` and `inner` without owning them, so it
// must not be called once handle has finished.
boost::asio::awaitable<Response> Router::run_layers(const PathRoute& r, std::size_t depth,
                                                    Request req, const Handler& inner) {
    if (depth == 0) co_return co_await inner(std::move(req));
    Handler next = [&r, depth, &inner](Request q) {
        return run_layers(r, depth - 1, std::move(q), inner);
    };
    co_return co_await r.layers[depth - 1](std::move(req), std::move(next));
}

boost::asio::awaitable<Response> Router::handle(Request req) const {
    const auto segs = split_path(req.path());
    const PathRoute* first = nullptr;
    const PathRoute* owner = nullptr;
    const Handler* handler = nullptr;
    const PathRoute* get_owner = nullptr;
    const Handler* get_handler = nullptr;
    std::vector<Method> allowed;
    // Patterns are tried in the order they were added, and the first with the method wins. The
    // walk goes on past a match, since a later pattern may serve a method the earlier one lacks:
    // with GET on "/a/{x}" and POST on "/a/b", a POST to "/a/b" reaches the second.
    for (const auto& r : routes_) {
        if (!match(r, segs)) continue;
        if (!first) first = &r;
        for (const auto& [m, h] : r.methods) {
            allowed.push_back(m);
            // Other stands for every unknown method name, so it selects no handler and ends in a
            // 405 on a known path.
            if (m == req.method && req.method != Method::Other && !handler) {
                owner = &r;
                handler = &h;
            }
            if (m == Method::Get && !get_handler) {
                get_owner = &r;
                get_handler = &h;
            }
        }
    }
    // Decided after the loop so that a HEAD route of any matching pattern goes before GET,
    // whatever their order. The request keeps Method::Head.
    if (!handler && req.method == Method::Head && get_handler) {
        owner = get_owner;
        handler = get_handler;
    }
    if (!first) {
        if (fallback_) co_return co_await fallback_(std::move(req));
        co_return reject(404, "not found");
    }
    if (!handler) {
        const Handler not_allowed =
            [this, allow = allow_text(allowed)](Request) -> boost::asio::awaitable<Response> {
            Response r = reject(405, "method not allowed");
            r.headers.set("allow", allow);
            co_return r;
        };
        // The 405 runs behind the layers of the first matching path, so a layer that answers by
        // itself does so here too.
        co_return co_await run_layers(*first, first->layers.size(), std::move(req), not_allowed);
    }
    const Handler inner = [this, owner, handler](Request q) -> boost::asio::awaitable<Response> {
        // `segs` viewed a request that has since been moved through the layers, so the path is
        // split again. The index pairs each part with the owner's pattern, which means a layer
        // must keep the number of segments.
        const auto parts = split_path(q.path());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string& p = owner->segments[i];
            if (!is_capture(p)) continue;
            std::string name = p.substr(1, p.size() - 2);
            std::string value = percent_decode(parts[i], false);
            if (!text::is_valid_utf8(value)) {
                co_return reject(400,
                                 fmt::format("Invalid URL: path parameter `{}` is not valid UTF-8 "
                                             "after percent-decoding",
                                             name));
            }
            if (!owner->handler_checks && !safe_capture(value)) {
                co_return reject(400, "bad request");
            }
            q.path_params[std::move(name)] = std::move(value);
        }
        // Comes after the captures, because the pattern's segments include the prefix. With strip
        // "/api", "/api/x?q=1" becomes "/x?q=1", while "/api?q=1" is cut to "?q=1" and then gets
        // its slash back as "/?q=1".
        if (!owner->strip.empty() && q.target.starts_with(owner->strip)) {
            q.target.erase(0, owner->strip.size());
            if (q.target.empty() || q.target.front() != '/') q.target.insert(0, "/");
        }
        co_return co_await (*handler)(std::move(q));
    };
    co_return co_await run_layers(*owner, owner->layers.size(), std::move(req), inner);
}

}  // namespace strevalix_host::http
