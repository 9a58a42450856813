// The console's API on a private virtual board, served on loopback in this
// process: the refusals of the gate, and the main paths of the page.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/control.h"
#include "tools/boardctl/console/assets.h"
#include "tools/boardctl/console/backend.h"
#include "tools/boardctl/console/firmware.h"
#include "tools/boardctl/console/server.h"

namespace {

using boardctl::console::Backend;
using boardctl::console::Firmware;
using boardctl::console::Limits;
using boardctl::console::Server;
using nlohmann::json;

// Tests that write this item share one board, so its value carries over from test to test: one
// leaves "Level 3", another "Level 5" or "Level 6". Read the present value first, as the other
// tests do, rather than assume a starting one.
constexpr const char* kItem = "CPU Load-line Calibration";
// Goes to Bind and also sets how many idle connections IdleConnectionsDoNotHoldTheWorkers opens,
// so the two must stay the same number for that test to occupy the whole pool.
constexpr unsigned kWorkers = 4;

// Keeps one board, one server and one token for the whole suite in static members. The tests
// therefore share the board's contents and the server's rate limit, and a new test must leave both
// usable for those that run after it.
class ConsoleApiTest : public ::testing::Test {
protected:
    // The order matters: the board must be on disk before the backend opens it, the firmware
    // object needs the backend's board directory, and the server is built from both of them and
    // the token.
    static void SetUpTestSuite()
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer
        // to a literal.
        char pattern[] = "/tmp/console-api-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = new std::filesystem::path(pattern);
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard((*dir_ / "board").string(), "", &error)) << error;
        // release() gives up the owning pointer, so from here TearDownTestSuite must delete the
        // backend.
        backend_ = Backend::Open({ (*dir_ / "board").string(), "", true }, &error).release();
        ASSERT_NE(backend_, nullptr) << error;
        // The suite's one firmware request is expected to be refused with 413, so no program has
        // to exist at this path.
        firmware_ = new Firmware({ "/nonexistent/fwflash", backend_->BoardDir() });
        token_ = new std::string(boardctl::console::MakeToken());
        Limits limits;
        // A bucket of 60 with 30 more each second leaves room for the ordinary tests, yet is small
        // enough for the flood test to overrun. Raising either number means checking the sums of
        // that test again.
        limits.burst = 60;
        limits.perSecond = 30;
        server_ = new Server(*backend_, *firmware_, *token_, limits, 1.0);
        // Port 0 lets the system pick a free port, so parallel runs do not collide. Binding comes
        // before the thread starts, and the addresses in the tests are built from Port().
        ASSERT_TRUE(server_->Bind("127.0.0.1", 0, kWorkers, &error)) << error;
        // Run() occupies its thread until Stop() is called, hence the thread of its own.
        thread_ = new std::thread([] { server_->Run(); });
        // Waits until the server answers: at most 200 tries with 5 ms between them, so about one
        // second of sleeping. An answer of any status ends the loop, because the result only tells
        // whether a response arrived; no token is needed for that.
        for (int i = 0; i < 200 && !httplib::Client("127.0.0.1", server_->Port()).Get("/app.css"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    static void TearDownTestSuite()
    {
        // The pointer is still null when setup stopped before building the server; stopping or
        // joining would then go through null pointers.
        if (!server_)
            return;
        // Stop() has to come before join(), which would otherwise wait on Run() for ever. The
        // objects then go in the reverse order of their creation, the server before the backend
        // and firmware it was given, and the directory is removed once the backend is gone.
        server_->Stop();
        thread_->join();
        delete thread_;
        delete server_;
        delete firmware_;
        delete backend_;
        std::filesystem::remove_all(*dir_);
        delete dir_;
        delete token_;
    }
    // The port is part of the name: the gate answers 421 to the right address with another port.
    static std::string Host() { return "127.0.0.1:" + std::to_string(server_->Port()); }
    static std::string Origin() { return "http://" + Host(); }
    // The read timeout turns a server that hangs into a failed request after 5 s instead of a
    // stalled test run.
    static httplib::Client Client()
    {
        httplib::Client client("127.0.0.1", server_->Port());
        client.set_read_timeout(5, 0);
        return client;
    }
    // A script's way in: a bearer token needs no Origin, though a foreign one beside it is still
    // refused.
    static httplib::Headers Auth() { return { { "Authorization", "Bearer " + *token_ } }; }
    // The page's way in: for a POST the cookie counts only together with the server's own Origin;
    // without it the answer is 403.
    static httplib::Headers PageHeaders() { return { { "Cookie", "boardctl_token=" + *token_ }, { "Origin", Origin() } }; }

    // Reads through the backend and not over HTTP, so the check does not depend on the API under
    // test and uses up none of the rate limit. If the read fails the error text is returned, and a
    // comparison with an expected label then shows it.
    static std::string ItemValue()
    {
        std::string error;
        auto item = backend_->GetItem(kItem, &error);
        return item ? item->value : error;
    }

    static inline std::filesystem::path* dir_ = nullptr;
    static inline Backend* backend_ = nullptr;
    static inline Firmware* firmware_ = nullptr;
    static inline Server* server_ = nullptr;
    static inline std::thread* thread_ = nullptr;
    static inline std::string* token_ = nullptr;
};

// The first nine cases send the same body and differ in their headers alone, so their status tells
// which header check refused them. The later ones carry good headers and vary the body or its
// type.
TEST_F(ConsoleApiTest, RefusesRequestsThatFailTheGateAndChangesNothing)
{
    std::string const before = ItemValue();
    std::string const set = json({ { "item", kItem }, { "value", "Level 2" }, { "save", true }, { "apply", true } }).dump();
    // As long as the real token, so the mismatch lies in the characters; the case with substr(1)
    // covers the length.
    std::string const wrong(token_->size(), '0');
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        const char* type;
        int status;
    };
    // The foreign Host case has the right token and an Origin that agrees with that Host, and
    // still gets 421: agreement between the two is not enough. The oversize body is 71680 spaces
    // before the usual JSON; leading blanks are legal there, so only the size can refuse it. The
    // last case sends the number 2 where a string belongs and must not be converted.
    const std::vector<Case> cases = {
        { "no token", { { "Origin", Origin() } }, set, "application/json", 401 },
        { "wrong token in the cookie", { { "Cookie", "boardctl_token=" + wrong }, { "Origin", Origin() } }, set, "application/json", 401 },
        { "wrong bearer token", { { "Authorization", "Bearer " + wrong } }, set, "application/json", 401 },
        { "token of another length", { { "Authorization", "Bearer " + token_->substr(1) } }, set, "application/json", 401 },
        { "foreign Host (DNS rebinding)", { { "Host", "attacker.example:" + std::to_string(server_->Port()) },
              { "Cookie", "boardctl_token=" + *token_ }, { "Origin", "http://attacker.example" } }, set, "application/json", 421 },
        { "Host with another port", { { "Host", "127.0.0.1:1" }, { "Cookie", "boardctl_token=" + *token_ }, { "Origin", "http://127.0.0.1:1" } },
            set, "application/json", 421 },
        { "foreign Origin with the cookie", { { "Cookie", "boardctl_token=" + *token_ }, { "Origin", "http://attacker.example" } }, set,
            "application/json", 403 },
        { "foreign Origin with the bearer token", { { "Authorization", "Bearer " + *token_ }, { "Origin", "null" } }, set,
            "application/json", 403 },
        { "cookie without an Origin", { { "Cookie", "boardctl_token=" + *token_ } }, set, "application/json", 403 },
        { "oversize JSON", PageHeaders(), std::string(70 * 1024, ' ') + set, "application/json", 413 },
        { "form post", PageHeaders(), "item=x&value=1", "application/x-www-form-urlencoded", 415 },
        { "malformed JSON", PageHeaders(), "{\"item\": \"" + std::string(kItem) + "\", \"value\": ", "application/json", 400 },
        { "JSON that is not an object", PageHeaders(), "[1,2]", "application/json", 400 },
        { "value of the wrong type", PageHeaders(), json({ { "item", kItem }, { "value", 2 } }).dump(), "application/json", 400 },
    };
    auto client = Client();
    for (const auto& c : cases) {
        auto res = client.Post("/api/set", c.headers, c.body, c.type);
        // A missing response is a transport failure, not a refusal, and reading its status would
        // dereference nothing.
        ASSERT_TRUE(res) << c.what;
        EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
        // Without this header a browser keeps the answer from scripts of other origins, and that
        // must hold for refusals too.
        EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin")) << c.what;
    }
    // A capsule must have exactly its size; the body is refused before it is read.
    auto res = client.Post("/api/firmware/capsule", PageHeaders(), std::string(1000, '\0'), "application/octet-stream");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // Reads need the token too.
    res = client.Get("/api/items");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // One comparison at the end covers all the requests above, as any write among them that
    // changed the item would still show.
    EXPECT_EQ(ItemValue(), before);
}

TEST_F(ConsoleApiTest, TokenInTheAddressBecomesAStrictCookie)
{
    auto client = Client();
    auto res = client.Get("/?token=" + *token_);
    ASSERT_TRUE(res);
    // With 303 the browser goes on with a GET to another address, so the token need not stay in
    // the address bar.
    EXPECT_EQ(res->status, 303);
    std::string const cookie = res->get_header_value("Set-Cookie");
    EXPECT_NE(cookie.find("boardctl_token=" + *token_), std::string::npos);
    // Strict keeps the browser from sending the cookie with requests that other sites start;
    // HttpOnly hides it from the page's scripts.
    EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);

    res = client.Get("/?token=0123");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // A wrong token must not leave a cookie behind, not even a useless one.
    EXPECT_FALSE(res->has_header("Set-Cookie"));

    // The token has to be found among other cookies, here as the second one. This GET passes
    // without an Origin, which the gate demands of a POST with the cookie.
    res = client.Get("/api/session", { { "Cookie", "other=1; boardctl_token=" + *token_ } });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The name localhost is accepted as Host beside the numeric address, again with the port.
    res = client.Get("/api/session", { { "Host", "localhost:" + std::to_string(server_->Port()) }, { "Authorization", "Bearer " + *token_ } });
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST_F(ConsoleApiTest, SetParsesUnitsAndLabelsAndReadsBack)
{
    auto client = Client();
    // Without a response this yields status 0 and a null JSON value, so the checks that follow
    // fail rather than dereference an empty result.
    auto post = [&](const json& body) {
        auto res = client.Post("/api/set", PageHeaders(), body.dump(), "application/json");
        EXPECT_TRUE(res);
        return std::make_pair(res ? res->status : 0, res ? json::parse(res->body) : json());
    };
    auto [status, body] = post({ { "item", kItem }, { "value", "Level 3" }, { "save", true }, { "apply", true } });
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["status"], "done");
    EXPECT_EQ(body["readBack"], "Level 3");
    EXPECT_TRUE(body["took"].get<bool>());
    // The answer's own read-back could merely echo the request; this looks at the board itself.
    EXPECT_EQ(ItemValue(), "Level 3");

    // A value that is not one of the item's: nothing is written.
    std::tie(status, body) = post({ { "item", kItem }, { "value", "Level 99" }, { "save", true } });
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["status"], "bad-input");
    // The refused request asked for save, so the old value must have survived that as well.
    EXPECT_EQ(ItemValue(), "Level 3");

    std::tie(status, body) = post({ { "item", "no such item" }, { "value", "1" } });
    EXPECT_EQ(status, 400);
    // Read-only items need force, as on the command line.
    std::tie(status, body) = post({ { "item", "Item capability" }, { "value", "1" } });
    EXPECT_EQ(status, 400);
    // Status 400 alone would also fit an unknown item; the message shows that the item was found
    // and refused for being read-only.
    EXPECT_NE(body["messages"][0].get<std::string>().find("read-only"), std::string::npos);
}

// The paths of their own on the command line (per-entry turbo ratios, fan
// requests) are the console's too, with their read-back.
TEST_F(ConsoleApiTest, RatioEntriesAndFanRequestsSetAsOnTheCommandLine)
{
    auto client = Client();
    auto post = [&](const json& body) {
        auto res = client.Post("/api/set", PageHeaders(), body.dump(), "application/json");
        EXPECT_TRUE(res);
        return std::make_pair(res ? res->status : 0, res ? json::parse(res->body) : json());
    };
    // The value is a list of entry=ratio pairs: entry 3 to 58 and entry 5 to 56. The read-back
    // uses the same form and names just the entries that were asked for.
    auto [status, body] = post({ { "item", "Performance Core Ratio" }, { "value", "3=58,5=56" }, { "apply", true }, { "force", true } });
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["status"], "done") << body.dump();
    EXPECT_EQ(body["readBack"], "3=58,5=56");

    // Without a flag the ratios would only sit in the buffer: refused.
    std::tie(status, body) = post({ { "item", "Performance Core Ratio" }, { "value", "3=50" }, { "force", true } });
    EXPECT_EQ(status, 400) << body.dump();
    EXPECT_NE(body["messages"][0].get<std::string>().find("--save, --apply"), std::string::npos) << body.dump();

    // The text before the colon picks the target and the rest names the source, so the read-back
    // is "CPU Package" alone. Unlike the ratios, this needs neither save nor apply. "SYS CPU"
    // below has no colon and is refused.
    std::tie(status, body) = post({ { "item", "VENTO Multi Source Switch" }, { "value", "SYS: CPU Package" } });
    EXPECT_EQ(status, 200) << body.dump();
    EXPECT_EQ(body["status"], "done") << body.dump();
    EXPECT_EQ(body["readBack"], "CPU Package");
    std::tie(status, body) = post({ { "item", "VENTO Multi Source Switch" }, { "value", "SYS CPU" } });
    EXPECT_EQ(status, 400) << body.dump();
}

TEST_F(ConsoleApiTest, SensorsMoveWithBoardTime)
{
    auto client = Client();
    auto first = client.Get("/api/sensors", Auth());
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    // Gives the board's clock time to move, since the comparison below is strict and equal times
    // would fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto second = client.Get("/api/sensors", Auth());
    ASSERT_TRUE(second);
    json const a = json::parse(first->body), b = json::parse(second->body);
    EXPECT_GT(b["boardTimeMs"].get<uint64_t>(), a["boardTimeMs"].get<uint64_t>());
    ASSERT_FALSE(a["sensors"].empty());
    // One sensor with a "high" limit is enough; sensors without limits are allowed.
    bool limits = false;
    for (const auto& s : a["sensors"])
        limits = limits || s.contains("high");
    EXPECT_TRUE(limits);
}

TEST_F(ConsoleApiTest, ProfileDryRunListsChangesAndLoadSetsThem)
{
    auto client = Client();
    auto saved = client.Get("/api/profile", Auth());
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->status, 200);
    json profile = json::parse(saved->body);
    std::string const now = ItemValue();
    // Picks a label that differs from the present one, whatever earlier tests left: "Level 3"
    // leads to "Level 5", and "Level 5" to "Level 6". Otherwise the plan could come out empty.
    std::string const wanted = now == "Level 5" ? "Level 6" : "Level 5";
    bool edited = false;
    for (auto& item : profile["items"]) {
        if (item["name"] == kItem) {
            const auto& options = item["range"]["options"];
            for (size_t i = 0; i < options.size(); ++i)
                if (options[i] == wanted) {
                    // A profile stores the option's index, not its label, while the plan below
                    // reports the label, so the load has to translate between them.
                    item["value"] = i;
                    edited = true;
                }
        }
    }
    ASSERT_TRUE(edited);

    // The profile is captured by reference, so both calls send it as edited above; only the dryRun
    // flag differs.
    auto load = [&](bool dryRun) {
        auto res = client.Post("/api/profile/load", PageHeaders(), json({ { "profile", profile }, { "dryRun", dryRun } }).dump(),
            "application/json");
        EXPECT_TRUE(res);
        EXPECT_EQ(res->status, 200) << res->body;
        return json::parse(res->body);
    };
    json plan = load(true);
    // Exactly one change: items whose saved value equals the board's are left out of the plan.
    ASSERT_EQ(plan["changes"].size(), 1u) << plan.dump();
    EXPECT_EQ(plan["changes"][0]["to"], wanted);
    // The dry run must leave the board alone, which also means the real load below still has
    // something to change.
    EXPECT_EQ(ItemValue(), now);

    json done = load(false);
    EXPECT_TRUE(done["ok"].get<bool>()) << done.dump();
    EXPECT_EQ(ItemValue(), wanted);

    // A profile of another board is refused whole.
    profile["items"][0]["name"] = "Some other item";
    // Posted directly because the load helper expects status 200.
    auto res = client.Post("/api/profile/load", PageHeaders(), json({ { "profile", profile }, { "dryRun", false } }).dump(),
        "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(ItemValue(), wanted);
}

// A client that sends half a request and waits holds one worker only: the
// others answer meanwhile.
TEST_F(ConsoleApiTest, SlowClientDoesNotBlockOthers)
{
    // A raw socket is needed here, as the HTTP client sends whole requests only.
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Breaks off inside a header name, with no blank line to end the headers, so the server has to
    // go on waiting for the rest. The Host is correct, so nothing sent so far is a reason to
    // refuse.
    std::string const partial = "POST /api/set HTTP/1.1\r\nHost: " + Host() + "\r\nContent-Len";
    ASSERT_EQ(::write(fd, partial.data(), partial.size()), ssize_t(partial.size()));

    auto const start = std::chrono::steady_clock::now();
    auto res = Client().Get("/api/session", Auth());
    auto const took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The limit lies well below the client's read timeout of 5 s, so a late answer fails here with
    // its time and not as a missing response.
    EXPECT_LT(took, std::chrono::seconds(1));
    ::close(fd);
}

// A browser accepts compressed answers, but every body goes out as it is:
// compressing on the fly took 0.2 s of each page load for Chart.js and
// milliseconds for each sensor poll, where loopback carries the bytes in
// microseconds.
TEST_F(ConsoleApiTest, AnswersGoOutAsTheyAreWhateverTheClientAccepts)
{
    httplib::Headers headers = Auth();
    headers.emplace("Accept-Encoding", "gzip, deflate, br, zstd");
    auto client = Client();
    // Otherwise the client could unpack a compressed body by itself, and the comparisons of size
    // and content below would pass all the same.
    client.set_decompress(false);
    // Walks the server's own table of assets, so one added later is covered without a change here.
    for (const auto& asset : boardctl::console::Assets()) {
        std::string const path(asset.path);
        auto res = client.Get(path, headers);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << path;
        EXPECT_EQ(res->body.size(), asset.body.size()) << path;
        // Compares inside EXPECT_TRUE so that a mismatch does not print two whole files, as
        // EXPECT_EQ would.
        EXPECT_TRUE(res->body == asset.body) << path;
    }
    for (const char* path : { "/api/session", "/api/sensors", "/api/items" }) {
        auto res = client.Get(path, headers);
        ASSERT_TRUE(res) << path;
        EXPECT_EQ(res->status, 200) << path;
        EXPECT_FALSE(res->has_header("Content-Encoding")) << path;
        // With exceptions off, a body that is not JSON gives a discarded value; is_object() is
        // then false and the path is reported, where a throw would end the test.
        EXPECT_TRUE(json::parse(res->body, nullptr, false).is_object()) << path;
    }
}

// Connections a browser keeps open between its polls do not hold the
// workers: an idle one is closed, a new client is answered at once, and a
// client that kept its connection goes on with a new one.
TEST_F(ConsoleApiTest, IdleConnectionsDoNotHoldTheWorkers)
{
    // Owning the clients here keeps their connections open past the loop; a client destroyed in it
    // would close its own and leave nothing idle.
    std::vector<std::unique_ptr<httplib::Client>> idle;
    for (unsigned i = 0; i < kWorkers; ++i) {
        auto client = std::make_unique<httplib::Client>("127.0.0.1", server_->Port());
        client->set_keep_alive(true);
        auto res = client->Get("/api/session", Auth());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        idle.push_back(std::move(client));
    }
    auto const start = std::chrono::steady_clock::now();
    auto res = Client().Get("/api/session", Auth());
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // If idle connections held the workers, the new client would have to wait for one of them to
    // time out.
    EXPECT_LT(took.count(), 500) << "ms for a new client's answer";

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The client reconnects by itself when the server has closed its old connection, so the caller
    // sees an ordinary answer.
    res = idle.front()->Get("/api/session", Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// A bounded flood from loopback: requests beyond the bucket are refused with
// 429, none of them reaches the board, and the server answers again after.
TEST_F(ConsoleApiTest, FloodIsCutOffAndTheServerRecovers)
{
    std::string const before = ItemValue();
    // Atomic because four threads count at once.
    std::atomic<int> ok { 0 }, limited { 0 }, other { 0 };
    std::vector<std::thread> threads;
    std::string const body = json({ { "item", kItem }, { "value", "Level 99" } }).dump();
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto client = Client();
            client.set_keep_alive(true);
            // Four threads of 50 make 200 requests. With a bucket of 60 refilled at 30 a second,
            // all of them could pass only if the loop took (200 - 60) / 30, or about 4.7 seconds.
            for (int i = 0; i < 50; ++i) {
                auto res = client.Get("/api/session", Auth());
                if (!res)
                    ++other;
                else if (res->status == 200)
                    ++ok;
                else if (res->status == 429)
                    ++limited;
                else
                    ++other;
            }
        });
    for (auto& t : threads)
        t.join();
    // A request without a response counts as other, so the refusals must arrive as proper 429
    // answers and not as dropped connections.
    EXPECT_EQ(other.load(), 0);
    // Only above zero, because the exact split depends on how fast the threads run.
    EXPECT_GT(limited.load(), 0);
    EXPECT_GT(ok.load(), 0);
    EXPECT_EQ(ItemValue(), before);
    // At 30 a second, 200 ms brings back about six requests, enough for the one below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto res = Client().Get("/api/session", Auth());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Needs no fixture: the parser works on a line of text alone, without board or server.
TEST(ConsoleProgressTest, ReadsTheBarAndJsonLines)
{
    using boardctl::console::ParseProgress;
    // When progress is false, phase and percent are fillers and are not compared.
    struct Case {
        const char* line;
        bool progress;
        const char* phase;
        int percent;
    };
    // The bar's percent comes from the block counts: 693 of 2772 is 25. A count of 0/0 gives 0 and
    // must not divide. In JSON, the region serves as the phase when no phase is given, but
    // "updating" wins over "boot block" when both are there. A percent of 140 is cut to 100, and a
    // phase alone is not progress.
    const Case cases[] = {
        { "updating   [##########                              ]  693/2772 blocks  0x5a0000", true, "updating", 25 },
        { "validating [                                        ]    0/0 blocks  0x000000", true, "validating", 0 },
        { R"({"region": "main volume", "percent": 42})", true, "main volume", 42 },
        { R"({"phase": "erasing", "percent": 140})", true, "erasing", 100 },
        // A region starts: no percent (-1, the last one goes on).
        { R"({"offset": 15728640, "phase": "updating", "region": "boot block"})", true, "updating", -1 },
        { R"({"phase": "updating"})", false, "", 0 },
        { "board time of the update: 160.2 s", false, "", 0 },
        { R"({"status": 0})", false, "", 0 },
        { "", false, "", 0 },
    };
    for (const auto& c : cases) {
        auto p = ParseProgress(c.line);
        // Stops at the first line whose kind is wrong; past this point an expected result is sure
        // to be there to read.
        ASSERT_EQ(p.has_value(), c.progress) << c.line;
        if (p) {
            EXPECT_EQ(p->phase, c.phase) << c.line;
            EXPECT_EQ(p->percent, c.percent) << c.line;
        }
    }
}

} // namespace
