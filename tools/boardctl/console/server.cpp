// The console's HTTP server. Every request passes the same gate before any of
// its body is read: the Host header must name this server (a page of another
// site that rebinds its name to 127.0.0.1 is refused), API requests carry the
// token (cookie or Authorization header), state-changing requests come from
// the page's own origin, bodies have the size their route allows, and a flood
// is cut off by a token bucket. Handlers hold the board only while they call
// it, never while a client is read or written.
#include "tools/boardctl/console/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/firmware_image.h"
#include "tools/boardctl/console/assets.h"
#include "tools/boardctl/console/backend.h"
#include "tools/boardctl/console/firmware.h"
#include "tools/boardctl/exit_codes.h"

namespace boardctl::console {
namespace {

using Json = nlohmann::ordered_json;

// Answers the console's page, its assets and a JSON API over an httplib server. Bind prepares a
// private directory, the limits, the gate and the routes; Run then blocks, and Stop ends it from
// another thread. Gate runs ahead of routing and either answers a request with a refusal or lets
// it through to a handler from Routes. Handlers turn calls on the backend or the firmware object
// into JSON answers. Worker threads share the token bucket and the capsule bookkeeping, each under
// its own mutex.
constexpr std::string_view kCookie = "boardctl_token";

// Compares without an early exit, so the time taken tells nothing of the token.
bool SameSecret(std::string_view a, std::string_view b)
{
    // The loop indexes b by a's size, so unequal lengths must leave here. Only the length shows in
    // the timing, and MakeToken fixes that at 64 characters.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Returns the first cookie of that name over all Cookie headers, or an empty string, which also
// stands for a cookie without a value. In "a=1; boardctl_token=ab" the first part fails the name
// test, the second loses its leading space and gives "ab".
std::string CookieValue(const httplib::Request& req, std::string_view name)
{
    for (size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
        std::string const header = req.get_header_value("Cookie", i);
        std::string_view all = header;
        while (!all.empty()) {
            size_t const end = all.find(';');
            std::string_view part = all.substr(0, end);
            while (!part.empty() && part.front() == ' ')
                part.remove_prefix(1);
            // The size test keeps the index of the '=' in range, and the '=' test keeps a longer
            // name such as boardctl_token2 from matching.
            if (part.size() > name.size() && part.substr(0, name.size()) == name && part[name.size()] == '=')
                return std::string(part.substr(name.size() + 1));
            if (end == std::string_view::npos)
                break;
            all.remove_prefix(end + 1);
        }
    }
    return {};
}

bool StateChanging(const std::string& method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

// Bodies go out as they are. The library compresses a body given with
// set_content whenever the client accepts it, and a browser always does: with
// brotli at its slowest setting that took 0.2 s of the server's time for
// Chart.js, 30 ms for the item list and milliseconds for every sensor poll,
// where on loopback sending the bytes takes microseconds. A body from a
// provider of known length is not compressed.
void SetStaticBody(httplib::Response& res, std::string_view body, const std::string& type)
{
    if (body.empty())
        return res.set_content("", type);
    // The lambda holds a view, not a copy: the bytes must outlive the sending of the response.
    // Text built in a handler goes through SetBody instead.
    res.set_content_provider(body.size(), type, [body](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(body.data() + offset, length);
    });
}

void SetBody(httplib::Response& res, std::string body, const std::string& type)
{
    if (body.empty())
        return res.set_content("", type);
    // The library calls the provider after the handler has returned, so the lambda must own the
    // text. The shared pointer also keeps the lambda copyable without copying the text, as
    // std::function needs.
    auto const owned = std::make_shared<const std::string>(std::move(body));
    res.set_content_provider(owned->size(), type, [owned](size_t offset, size_t length, httplib::DataSink& sink) {
        return sink.write(owned->data() + offset, length);
    });
}

void SendJson(httplib::Response& res, int status, const Json& json)
{
    res.status = status;
    SetBody(res, json.dump(), "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& message) { SendJson(res, status, { { "ok", false }, { "error", message } }); }

Json ItemJson(const ItemView& v)
{
    return {
        { "id", v.id }, { "name", v.name }, { "group", v.group }, { "groupName", v.groupName }, { "flags", v.flags },
        { "readOnly", v.readOnly }, { "header", v.header }, { "reading", v.reading }, { "list", v.list },
        { "fanRequest", v.fanRequest }, { "ratioEntries", v.ratioEntries }, { "ok", v.valueOk }, { "index", v.index },
        { "value", v.value }, { "status", v.status }, { "range", v.range }, { "options", v.options },
        { "default", v.defaultValue }, { "inRange", v.inRange },
    };
}

// These strings go out as "status" in the answer of /api/set, so changing one changes the API.
// With no default label a compiler can warn about an enumerator left out; the empty string is
// reached only by a value that has no case.
std::string_view SetStatusName(SetStatus s)
{
    switch (s) {
    case SetStatus::Done: return "done";
    case SetStatus::Unconfirmed: return "unconfirmed";
    case SetStatus::NotTaken: return "not-taken";
    case SetStatus::BadInput: return "bad-input";
    case SetStatus::ItemFailed: return "item-failed";
    }
    return "";
}

// A capsule kept for the update tool, in a directory only this user reads.
struct Capsules {
    // Covers last and next, which upload handlers on several workers change; dir is set in Bind,
    // before requests are served.
    std::mutex mutex;
    std::filesystem::path dir;
    std::filesystem::path last;
    unsigned next = 1;
};

} // namespace

// Turns 32 random bytes into 64 lower-case hex digits, two for each byte: 10 becomes "0a". Hex
// needs no escaping in a URL, a cookie or a header, and the token travels in all three.
std::string MakeToken()
{
    unsigned char bytes[32];
    size_t got = 0;
    while (got < sizeof bytes) {
        // getrandom may hand over fewer bytes than asked or be interrupted by a signal, so the
        // loop goes on from got until the array is full.
        ssize_t const n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort(); // no randomness: no token worth having
        got += size_t(n);
    }
    std::string token;
    for (unsigned char b : bytes)
        token += fmt::format("{:02x}", b);
    return token;
}

struct Server::Impl {
    // This and firmware are references, so both objects must outlive the server.
    Backend& backend;
    Firmware& firmware;
    std::string token;
    Limits limits;
    double pollSeconds;
    httplib::Server http;
    std::string bindAddress;
    // The port really bound, which is what HostAllowed compares with; 0 until Bind sets it.
    int port = 0;
    Capsules capsules;

    std::mutex bucketMutex;
    // Requests that may still pass right now, kept as a fraction so that small refills add up; the
    // constructor starts it full at limits.burst.
    double bucket = 0;
    std::chrono::steady_clock::time_point refilled = std::chrono::steady_clock::now();

    Impl(Backend& b, Firmware& f, std::string t, Limits l, double poll)
        : backend(b), firmware(f), token(std::move(t)), limits(l), pollSeconds(poll), bucket(l.burst)
    {
    }

    // A token bucket shared by all clients. The time since the last call becomes credit, capped at
    // burst, and a request costs 1. With, say, burst 20 and perSecond 10, an empty bucket holds 5
    // after half a second; at 0.4 a request is refused but the 0.4 stays. The steady clock keeps a
    // change of the wall clock from adding or taking credit.
    bool TakeToken()
    {
        std::lock_guard lock(bucketMutex);
        auto const now = std::chrono::steady_clock::now();
        double const seconds = std::chrono::duration<double>(now - refilled).count();
        refilled = now;
        bucket = std::min<double>(limits.burst, bucket + seconds * limits.perSecond);
        if (bucket < 1)
            return false;
        bucket -= 1;
        return true;
    }

    // The names this server answers to: its bound address, and for a loopback
    // or wildcard bind also localhost and address literals. A name another
    // site could rebind to this machine is never one of them.
    bool HostAllowed(const std::string& host) const
    {
        size_t const colon = host.rfind(':');
        if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port))
            return false;
        std::string const name = host.substr(0, colon);
        if (name == bindAddress)
            return true;
        bool const loopback = bindAddress == "127.0.0.1";
        bool const wildcard = bindAddress == "0.0.0.0";
        in_addr literal {};
        bool const isLiteral = ::inet_pton(AF_INET, name.c_str(), &literal) == 1;
        if (wildcard)
            return isLiteral || name == "localhost";
        return loopback && name == "localhost";
    }

    // Checks one credential: a Bearer header decides alone, so a wrong one fails even beside a
    // good cookie. byHeader tells Gate which kind it was, as a browser attaches the cookie by
    // itself but not the header.
    bool Authorised(const httplib::Request& req, bool* byHeader) const
    {
        *byHeader = false;
        std::string const auth = req.get_header_value("Authorization");
        if (auth.rfind("Bearer ", 0) == 0) {
            *byHeader = true;
            return SameSecret(std::string_view(auth).substr(7), token);
        }
        std::string const cookie = CookieValue(req, kCookie);
        return !cookie.empty() && SameSecret(cookie, token);
    }

    // Paths are compared whole, and any other path gets jsonBody. A new route with a large body
    // needs a line here; Bind's library-wide cap is the largest of the three.
    size_t BodyLimit(const httplib::Request& req) const
    {
        if (req.path == "/api/firmware/capsule")
            return limits.capsuleBody;
        if (req.path == "/api/profile/load")
            return limits.profileBody;
        return limits.jsonBody;
    }

    // Handled means the answer is in res and routing is skipped; Unhandled passes the request on
    // to its route. The body checks use headers alone, as the body is still unread.
    httplib::Server::HandlerResponse Gate(const httplib::Request& req, httplib::Response& res)
    {
        using R = httplib::Server::HandlerResponse;
        // Set ahead of the checks so that refusals carry these headers too.
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data:; style-src 'self'; script-src 'self'; connect-src 'self'; "
            "frame-ancestors 'none'; form-action 'self'; base-uri 'none'");

        // Two Host headers are refused as well as none, since the check looks at only one of them.
        // This stands before TakeToken, so requests for another host name use up no credit.
        if (req.get_header_value_count("Host") != 1 || !HostAllowed(req.get_header_value("Host"))) {
            Refuse(res, 421, "this server does not answer to that host name");
            return R::Handled;
        }
        // Comes before the authorisation check, so requests with a wrong token cost credit too.
        if (!TakeToken()) {
            res.set_header("Retry-After", "1");
            Refuse(res, 429, "too many requests");
            return R::Handled;
        }
        bool const api = req.path.rfind("/api/", 0) == 0;
        if (!api)
            return R::Unhandled; // the page and its assets hold no secret
        bool byHeader = false;
        if (!Authorised(req, &byHeader)) {
            Refuse(res, 401, "the token is missing or wrong: open the address that boardctl serve printed");
            return R::Handled;
        }
        if (StateChanging(req.method)) {
            // A cookie travels with requests other sites make; such a request
            // must come from this page. A request with the token in its header
            // cannot be forged by a page without a preflight this server never allows.
            std::string const origin = req.get_header_value("Origin");
            std::string const own = fmt::format("http://{}", req.get_header_value("Host"));
            // With the cookie, Origin must be there and match; with the Bearer header it may be
            // missing, as scripts usually send none, but a foreign one is still refused.
            if ((!origin.empty() || !byHeader) && origin != own) {
                Refuse(res, 403, "the request does not come from the console's page");
                return R::Handled;
            }
            // A chunked body names no size ahead, so the limits below could not be applied.
            if (req.has_header("Transfer-Encoding")) {
                Refuse(res, 411, "the body must come with its length");
                return R::Handled;
            }
            if (!req.has_header("Content-Length")) {
                Refuse(res, 411, "the body must come with its length");
                return R::Handled;
            }
            auto const length = req.get_header_value<uint64_t>("Content-Length");
            size_t const limit = BodyLimit(req);
            if (length > limit) {
                Refuse(res, 413, fmt::format("the body holds {} bytes; this request takes at most {}", length, limit));
                return R::Handled;
            }
            bool const capsule = req.path == "/api/firmware/capsule";
            // Larger bodies have left already; this catches the shorter ones, as a capsule has
            // exactly one size.
            if (capsule && length != limits.capsuleBody) {
                Refuse(res, 413, fmt::format("a capsule has {} bytes, not {}", limits.capsuleBody, length));
                return R::Handled;
            }
            std::string const type = req.get_header_value("Content-Type");
            std::string_view const want = capsule ? "application/octet-stream" : "application/json";
            // Cuts parameters off: "application/json; charset=utf-8" compares as
            // "application/json". Without a semicolon find gives npos and the whole value stays.
            if (type.substr(0, type.find(';')) != want) {
                Refuse(res, 415, fmt::format("the body must be {}", want));
                return R::Handled;
            }
        }
        return R::Unhandled;
    }

    // A JSON object body; nullopt after answering 400.
    std::optional<nlohmann::json> Body(const httplib::Request& req, httplib::Response& res)
    {
        // The false turns exceptions off: bad or empty text comes back as a discarded value, which
        // is answered with 400 instead of the 500 for exceptions.
        auto json = nlohmann::json::parse(req.body, nullptr, false);
        if (json.is_discarded() || !json.is_object()) {
            Refuse(res, 400, "the body is not a JSON object");
            return std::nullopt;
        }
        return json;
    }

    // Returns whether the handler may go on; on false the answer is already in res. A missing
    // optional key leaves *out at the caller's default, while an explicit null counts as the wrong
    // type. T is bool or std::string, as the type test knows no others.
    template <typename T>
    static bool Field(const nlohmann::json& body, const char* key, T* out, bool required, httplib::Response& res)
    {
        if (!body.contains(key)) {
            if (required)
                Refuse(res, 400, fmt::format("the body has no \"{}\"", key));
            return !required;
        }
        const auto& value = body[key];
        bool const fits = std::is_same_v<T, bool> ? value.is_boolean() : value.is_string();
        if (!fits) {
            Refuse(res, 400, fmt::format("\"{}\" has the wrong type", key));
            return false;
        }
        *out = value.get<T>();
        return true;
    }

    void Routes()
    {
        http.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.has_param("token")) {
                // The token moves into a cookie only this site sends, and out of the address bar.
                if (SameSecret(req.get_param_value("token"), token)) {
                    res.set_header("Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kCookie, token));
                    res.set_redirect("/", 303);
                    return;
                }
                res.status = 401;
            }
            SetStaticBody(res, PageHtml(), "text/html; charset=utf-8");
        });
        for (const auto& asset : Assets()) {
            if (asset.path == "/")
                continue;
            std::string const path(asset.path);
            std::string const type = fmt::format("{}; charset=utf-8", asset.type);
            std::string_view const body = asset.body;
            http.Get(path, [type, body](const httplib::Request&, httplib::Response& res) { SetStaticBody(res, body, type); });
        }

        http.Get("/api/session", [this](const httplib::Request&, httplib::Response& res) {
            SendJson(res, 200, { { "ok", true }, { "board", backend.BoardDir() }, { "pollMs", int(pollSeconds * 1000) },
                                   { "capsuleBytes", limits.capsuleBody } });
        });
        http.Get("/api/items", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            for (const auto& item : backend.ListItems())
                list.push_back(ItemJson(item));
            SendJson(res, 200, { { "ok", true }, { "items", list } });
        });
        // One path segment of at least one character is the item's id, so /api/items itself goes
        // to the route above.
        http.Get(R"(/api/items/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::string error;
            auto item = backend.GetItem(req.matches[1], &error);
            if (!item)
                return Refuse(res, 404, error);
            SendJson(res, 200, { { "ok", true }, { "item", ItemJson(*item) } });
        });
        http.Post("/api/set", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = Body(req, res);
            if (!body)
                return;
            SetRequest set;
            // The || chain stops at the first field that fails, so one refusal is written; save,
            // apply and force keep SetRequest's defaults when absent.
            if (!Field(*body, "item", &set.item, true, res) || !Field(*body, "value", &set.value, true, res)
                || !Field(*body, "save", &set.save, false, res) || !Field(*body, "apply", &set.apply, false, res)
                || !Field(*body, "force", &set.force, false, res))
                return;
            SetOutcome const out = backend.Set(set);
            Json json = {
                { "ok", out.status == SetStatus::Done }, { "status", SetStatusName(out.status) }, { "answer", out.answer },
                { "sent", out.sent }, { "readBack", out.readBack ? Json(*out.readBack) : Json(nullptr) },
                { "took", out.took }, { "messages", out.messages },
            };
            if (out.item)
                json["item"] = ItemJson(*out.item);
            // Only bad input is an HTTP error; a value that was not taken comes as 200 with "ok"
            // false, and "status" says why.
            SendJson(res, out.status == SetStatus::BadInput ? 400 : 200, json);
        });
        http.Get("/api/sensors", [this](const httplib::Request&, httplib::Response& res) {
            SensorSnapshot const snap = backend.Sensors();
            Json list = Json::array();
            for (const auto& r : snap.readings) {
                // A reading that failed stays in the list with a null value, so it is not mistaken
                // for 0.
                Json entry = { { "id", r.id }, { "label", r.label }, { "kind", r.kind }, { "unit", r.unit },
                    { "value", r.ok ? Json(r.value) : Json(nullptr) } };
                if (r.hasLimits) {
                    entry["low"] = r.low;
                    entry["high"] = r.high;
                    entry["alarm"] = r.alarm;
                }
                list.push_back(std::move(entry));
            }
            SendJson(res, 200, { { "ok", true }, { "boardTimeMs", snap.boardTimeMs }, { "sensors", list } });
        });
        http.Get("/api/fans", [this](const httplib::Request&, httplib::Response& res) {
            Json list = Json::array();
            for (const auto& f : backend.Fans()) {
                Json curve = Json::array();
                for (const auto& p : f.curve)
                    curve.push_back({ { "temperature", p.temperature }, { "percent", p.percent } });
                list.push_back({ { "name", f.name }, { "modeItem", f.modeItem }, { "mode", f.mode }, { "modeOptions", f.modeOptions },
                    { "effective", f.effective }, { "sources", f.sources }, { "speedSensor", f.speedSensor },
                    { "tempSensor", f.tempSensor }, { "curve", curve } });
            }
            SendJson(res, 200, { { "ok", true }, { "fans", list } });
        });
        http.Get("/api/profile", [this](const httplib::Request&, httplib::Response& res) {
            std::string error;
            auto profile = backend.SaveProfile(&error);
            if (!profile)
                return Refuse(res, 500, error);
            res.set_header("Content-Disposition", "attachment; filename=\"board-profile.json\"");
            SetBody(res, std::move(*profile), "application/json");
        });
        http.Post("/api/profile/load", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = Body(req, res);
            if (!body)
                return;
            // dryRun starts out true: a body that names only a profile asks for a trial run.
            bool dryRun = true, save = false, apply = false;
            if (!Field(*body, "dryRun", &dryRun, false, res) || !Field(*body, "save", &save, false, res)
                || !Field(*body, "apply", &apply, false, res))
                return;
            if (!body->contains("profile"))
                return Refuse(res, 400, "the body has no \"profile\"");
            // The backend takes the profile as text, so the parsed part is written out again.
            ProfileOutcome const out = backend.LoadProfile((*body)["profile"].dump(), dryRun, save, apply);
            Json changes = Json::array();
            for (const auto& c : out.changes)
                changes.push_back({ { "id", c.id }, { "name", c.name }, { "from", c.from }, { "to", c.to }, { "answer", c.answer },
                    { "took", c.took } });
            SendJson(res, out.problems.empty() ? 200 : 400, { { "ok", out.ok }, { "dryRun", out.dryRun }, { "settings", out.settings },
                { "problems", out.problems }, { "changes", changes }, { "notInProfile", out.notInProfile } });
        });

        http.Get("/api/firmware/info", [this](const httplib::Request&, httplib::Response& res) {
            // Runs the tool to its end on this worker. A failed run or output that is not JSON
            // still gives 200, with "ok" false or "info" null.
            RunResult const run = firmware.Info();
            auto json = nlohmann::json::parse(run.output, nullptr, false);
            // Exit 5: the last update was interrupted (the info names it too).
            SendJson(res, 200, { { "ok", run.exitCode == 0 }, { "exitCode", run.exitCode },
                { "info", json.is_discarded() ? Json(nullptr) : Json(json) }, { "errors", run.errors } });
        });
        http.Post("/api/firmware/capsule", [this](const httplib::Request& req, httplib::Response& res) {
            std::filesystem::path file;
            {
                // One capsule is kept: the last one, besides one an update is writing.
                std::lock_guard lock(capsules.mutex);
                std::error_code ec;
                if (!capsules.last.empty() && !firmware.State().running)
                    std::filesystem::remove(capsules.last, ec);
                file = capsules.dir / fmt::format("capsule-{}.cap", capsules.next++);
                // Name and bookkeeping are settled under the lock, so two uploads at once get
                // different files; the slow write goes on outside it. A file whose write fails is
                // still in last, so a later upload can remove it.
                capsules.last = file;
            }
            int const fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
            bool ok = fd >= 0;
            // write may take only part of the body, so done counts what has been written. EINTR
            // keeps ok true and adds 0, which repeats the same write; any other failure ends the
            // loop.
            for (size_t done = 0; ok && done < req.body.size();) {
                ssize_t const n = ::write(fd, req.body.data() + done, req.body.size() - done);
                ok = n > 0 || (n < 0 && errno == EINTR);
                done += n > 0 ? size_t(n) : 0;
            }
            if (fd >= 0)
                ::close(fd);
            if (!ok)
                return Refuse(res, 500, "cannot keep the capsule");
            // Blocks this worker until the tool has finished; its verdict is in "ok", not in the
            // HTTP status.
            RunResult const run = firmware.Check(file.string());
            auto json = nlohmann::json::parse(run.output, nullptr, false);
            SendJson(res, 200, { { "ok", run.exitCode == 0 }, { "exitCode", run.exitCode }, { "capsule", file.filename().string() },
                { "check", json.is_discarded() ? Json(nullptr) : Json(json) }, { "errors", run.errors } });
        });
        http.Post("/api/firmware/update", [this](const httplib::Request& req, httplib::Response& res) {
            auto body = Body(req, res);
            if (!body)
                return;
            std::string name;
            if (!Field(*body, "capsule", &name, true, res))
                return;
            // Only a name this server gave out: no path reaches the tool.
            if (name.find('/') != std::string::npos || name.rfind("capsule-", 0) != 0)
                return Refuse(res, 400, "no such capsule");
            std::filesystem::path const file = capsules.dir / name;
            if (!std::filesystem::is_regular_file(file))
                return Refuse(res, 404, "no such capsule");
            std::string error;
            if (!firmware.StartUpdate(file.string(), &error))
                return Refuse(res, 409, error);
            // 202: the update goes on after this answer, and /api/firmware/status tells how far it
            // got.
            SendJson(res, 202, { { "ok", true } });
        });
        http.Get("/api/firmware/status", [this](const httplib::Request&, httplib::Response& res) {
            // A copy, so the JSON is built while the tool's progress moves on. In history a
            // percent of -1 means not reported.
            UpdateState const s = firmware.State();
            Json history = Json::array();
            for (const auto& p : s.history)
                history.push_back({ { "phase", p.phase }, { "percent", p.percent } });
            SendJson(res, 200, { { "ok", true }, { "running", s.running }, { "finished", s.finished }, { "exitCode", s.exitCode },
                { "phase", s.progress.phase }, { "region", s.progress.region },
                { "percent", s.progress.percent }, { "history", history }, { "output", s.output } });
        });
    }
};

Server::Server(Backend& backend, Firmware& firmware, std::string token, Limits limits, double pollSeconds)
    : impl_(std::make_unique<Impl>(backend, firmware, std::move(token), limits, pollSeconds))
{
    // 0 stands for the capsule size of the firmware image; Gate and Bind both rely on the
    // filled-in value.
    if (impl_->limits.capsuleBody == 0)
        impl_->limits.capsuleBody = vboard::firmware::kCapsuleSize;
}

Server::~Server()
{
    // The server is stopped before its directory goes. dir is empty when Bind never made one.
    Stop();
    std::error_code ec;
    if (!impl_->capsules.dir.empty())
        std::filesystem::remove_all(impl_->capsules.dir, ec);
}

bool Server::Bind(const std::string& address, int port, unsigned threads, std::string* error)
{
    Impl& s = *impl_;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = fmt::format("{}/boardctl-serve-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!::mkdtemp(pattern.data())) { // mode 0700: the capsules are this user's
        *error = fmt::format("cannot make a private directory {}: {}", pattern, std::strerror(errno));
        return false;
    }
    // mkdtemp has replaced the X's in place. The path is kept before binding, so the destructor
    // removes the directory even if the port is taken.
    s.capsules.dir = pattern;

    s.bindAddress = address;
    s.http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    s.http.set_read_timeout(s.limits.readTimeoutSeconds, 0);
    s.http.set_write_timeout(s.limits.writeTimeoutSeconds, 0);
    s.http.set_tcp_nodelay(true); // answers go out whole, not after a delayed ACK
    // A connection waits for its next request in the library's loop of 10 ms
    // polls and 1 ms sleeps, holding a worker all the while. With no timeout
    // it waits one poll: requests that follow each other (the page's load, a
    // script) share a connection, and an idle one (between the page's sensor
    // polls) is closed instead of waking about 90 times a second and keeping
    // a worker from other clients.
    s.http.set_keep_alive_timeout(0);
    s.http.set_keep_alive_max_count(100);
    // The library's single cap must let the largest route through; Gate applies the exact limit.
    s.http.set_payload_max_length(std::max({ s.limits.capsuleBody, s.limits.profileBody, s.limits.jsonBody }));
    s.http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) { return s.Gate(req, res); });
    s.http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Refuse(res, 500, "internal error");
    });
    s.Routes();
    if (port == 0) {
        // Port 0 lets the system choose, and the library returns its choice, or a negative number
        // on failure.
        s.port = s.http.bind_to_any_port(address);
        if (s.port <= 0) {
            *error = fmt::format("cannot listen on {}", address);
            return false;
        }
    } else {
        if (!s.http.bind_to_port(address, port)) {
            *error = fmt::format("cannot listen on {}:{}", address, port);
            return false;
        }
        s.port = port;
    }
    return true;
}

int Server::Port() const { return impl_->port; }

// Blocks until Stop is called or the server fails; Bind must have succeeded before.
void Server::Run() { impl_->http.listen_after_bind(); }

void Server::Stop()
{
    // The signal thread calls this and the destructor calls it again; the second call finds the
    // server stopped and does nothing.
    if (impl_->http.is_running())
        impl_->http.stop();
}

} // namespace boardctl::console
