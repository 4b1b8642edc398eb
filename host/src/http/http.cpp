#include "http/http.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "util/text.hpp"

namespace strevalix_host::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    return iequals(hex, other);
}

std::string PeerAddr::to_string() const {
    const auto addr = endpoint.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), endpoint.port());
    return fmt::format("{}:{}", addr.to_string(), endpoint.port());
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : fields_)
        if (iequals(k, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string value) {
    remove(name);
    add(name, std::move(value));
}

void Headers::add(std::string_view name, std::string value) {
    fields_.emplace_back(text::ascii_lower(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return iequals(f.first, name); });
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
        if (c == '%' && i + 2 < in.size()) {
            const int hi = hex_value(in[i + 1]);
            const int lo = hex_value(in[i + 2]);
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

Router& Router::route(Method method, std::string pattern, Handler handler) {
    Route r{method, {}, std::move(handler)};
    for (auto seg : split_path(pattern)) r.segments.emplace_back(seg);
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::route(Method method, std::string pattern, SyncHandler handler) {
    return route(method, std::move(pattern),
                 Handler([h = std::move(handler)](Request req) -> boost::asio::awaitable<Response> {
                     co_return h(req);
                 }));
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

bool Router::safe_capture(std::string_view value) {
    if (value == "..") return false;
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '/' || u < 0x20 || u == 0x7f;
    });
}

bool Router::match(const Route& r, const std::vector<std::string_view>& segs,
                   std::map<std::string, std::string, std::less<>>* params) {
    if (r.segments.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
        const std::string& p = r.segments[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            if (segs[i].empty()) return false;
            if (params) (*params)[p.substr(1, p.size() - 2)] = percent_decode(segs[i], false);
        } else if (p != segs[i]) {
            return false;
        }
    }
    return true;
}

boost::asio::awaitable<Response> Router::handle(Request req) const {
    const auto segs = split_path(req.path());
    const Route* found = nullptr;
    const Route* get_route = nullptr;
    std::vector<Method> allowed;
    for (const auto& r : routes_) {
        if (!match(r, segs, nullptr)) continue;
        allowed.push_back(r.method);
        if (r.method == req.method && !found) found = &r;
        if (r.method == Method::Get && !get_route) get_route = &r;
    }
    if (!found && req.method == Method::Head) found = get_route;
    if (found) {
        match(*found, segs, &req.path_params);
        for (const auto& [name, value] : req.path_params) {
            if (!safe_capture(value)) co_return Response::text(400, "bad request\n");
        }
        co_return co_await found->handler(std::move(req));
    }
    if (allowed.empty() || req.method == Method::Other) {
        if (fallback_) co_return co_await fallback_(std::move(req));
        if (allowed.empty()) co_return Response::text(404, "not found\n");
    }
    std::vector<Method> distinct;
    std::string allow;
    for (auto m : allowed) {
        if (std::find(distinct.begin(), distinct.end(), m) != distinct.end()) continue;
        distinct.push_back(m);
        if (!allow.empty()) allow += ", ";
        allow += method_name(m);
    }
    Response r = Response::text(405, "method not allowed\n");
    r.headers.set("allow", allow);
    co_return r;
}

}  // namespace strevalix_host::http
