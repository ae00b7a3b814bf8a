/*
 * Stands in for the platform with fakes that run on one simulated clock and record what the
 * controller does. Child exits, HTTP answers and termination requests are posted to FakeLoop, so
 * their callbacks run when a test runs the loop and not inside the call that caused them. Time
 * moves only as the loop is driven. Records are shared with the handles given to the controller,
 * so a test can still read them after the controller has dropped its handles. Ending the
 * application halts the loop, and work still queued then does not run.
 */
#include "fake_platform.h"

#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace orvek::fake {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// FakeLoop

const TimePoint FakeLoop::start{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2}.time_since_epoch() + 9h};

struct FakeLoop::Entry {
    // Part of the queue key as well, so it may change only while the entry is out of the queue.
    TimePoint due;
    std::function<void()> work;
    Duration interval{};
    bool repeating = false;
    bool cancelled = false;
};

// Only marks the entry: the loop keeps the entry alive while its callback runs, so a callback may
// destroy its own handle.
class FakeLoop::Handle final : public platform::Timer {
public:
    explicit Handle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}
    // The entry stays queued after this; runOneDueBy throws it away when its turn comes, and
    // pending() leaves it out of the count.
    ~Handle() override { entry_->cancelled = true; }

private:
    std::shared_ptr<Entry> entry_;
};

FakeLoop::FakeLoop() : now_(start) {}
FakeLoop::~FakeLoop() = default;

// The sequence number orders entries due at the same moment: they run in the order they were
// queued, and no two keys are equal.
void FakeLoop::enqueue(const std::shared_ptr<Entry>& entry) { queue_.emplace(std::pair{entry->due, nextSeq_++}, entry); }

void FakeLoop::post(std::function<void()> work) {
    auto entry = std::make_shared<Entry>();
    // Due at once but behind work already queued for this moment. Work posted by a callback
    // therefore still runs within the same runUntilIdle.
    entry->due = now_;
    entry->work = std::move(work);
    enqueue(entry);
}

std::unique_ptr<platform::Timer> FakeLoop::schedule(Duration delay, bool repeating, std::function<void()> callback) {
    EXPECT_GT(delay.count(), 0) << "a timer with no delay would spin the loop";
    auto entry = std::make_shared<Entry>();
    entry->due = now_ + delay;
    entry->work = std::move(callback);
    entry->interval = delay;
    entry->repeating = repeating;
    enqueue(entry);
    // The caller must keep this handle, since dropping it cancels the timer, a one-shot one
    // included.
    return std::make_unique<Handle>(entry);
}

// Gives back no handle, so this work cannot be cancelled.
void FakeLoop::postDelayed(Duration delay, std::function<void()> work) {
    auto entry = std::make_shared<Entry>();
    entry->due = now_ + delay;
    entry->work = std::move(work);
    enqueue(entry);
}

// Runs at most one live entry and tells whether it did. Cancelled entries on the way are dropped
// without counting as a run and without moving the clock.
bool FakeLoop::runOneDueBy(TimePoint limit) {
    while (!queue_.empty()) {
        auto first = queue_.begin();
        if (first->first.first > limit) return false;
        // Taken out of the queue before it runs, because the work may add entries or destroy its
        // own handle. This copy keeps the entry alive meanwhile.
        std::shared_ptr<Entry> entry = first->second;
        queue_.erase(first);
        if (entry->cancelled) continue;
        // The clock jumps to the due time before the work runs, so the work sees the time it was
        // scheduled for. It is not turned back for an entry that is overdue.
        if (entry->due > now_) now_ = entry->due;
        entry->work();
        // Cancellation is looked at again because the callback may have destroyed its handle. The
        // next time counts from the last due time, so repeats do not drift: with a 10 s interval,
        // advancing by 35 s from the start runs it at 10, 20 and 30 s and leaves 40 s queued.
        if (entry->repeating && !entry->cancelled) {
            entry->due += entry->interval;
            enqueue(entry);
        }
        return true;
    }
    return false;
}

void FakeLoop::runUntilIdle() {
    // Far more than any test needs; reaching it means work that keeps posting itself.
    constexpr int limit = 100000;
    // The limit is the current time, so timers set for later stay queued and waiting work does not
    // move the clock.
    for (int n = 0; !halted_ && runOneDueBy(now_); ++n) {
        if (n == limit) {
            ADD_FAILURE() << "the loop never became idle";
            return;
        }
    }
}

void FakeLoop::advance(Duration by) {
    // Fixed before anything runs. The clock steps through each due time up to it and ends exactly
    // there, even when the last entry was earlier or the loop was halted.
    const TimePoint target = now_ + by;
    constexpr int limit = 1000000;
    for (int n = 0; !halted_ && runOneDueBy(target); ++n) {
        if (n == limit) {
            ADD_FAILURE() << "the loop kept running work while time advanced";
            break;
        }
    }
    now_ = target;
}

std::size_t FakeLoop::pending() const {
    std::size_t n = 0;
    for (const auto& item : queue_)
        if (!item.second->cancelled) ++n;
    return n;
}

// ---------------------------------------------------------------------------------------------
// FakeProcesses

void FakeChild::interrupt() { reaped ? ++signalsAfterReap : ++interrupts; }
// Signals are only counted; the child goes on until the test calls FakeProcesses::exit. One sent
// after that is counted apart, since a real process id could by then belong to another process.
void FakeChild::terminate() { reaped ? ++signalsAfterReap : ++terminates; }
void FakeChild::kill() { reaped ? ++signalsAfterReap : ++kills; }

namespace {

// Finds the file behind a descriptor through /proc, and gives an empty string for a negative
// descriptor or a failed lookup.
std::string pathOfDescriptor(int fd) {
    if (fd < 0) return {};
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    // readlink adds no terminating zero, so the length has to come from its result.
    return n < 0 ? std::string{} : std::string(target, static_cast<std::size_t>(n));
}

}  // namespace

Result<std::shared_ptr<platform::ChildProcess>> FakeProcesses::launch(const platform::LaunchSpec& spec,
                                                                      std::function<void(platform::ExitStatus)> onExit) {
    // Recorded before the failure check, so attempts() includes launches that failed while
    // children() holds only those that succeeded.
    attempts_.push_back(spec);
    if (failNext_) {
        // Taking the error out clears it, so one planned failure affects one launch.
        Error error{*std::exchange(failNext_, std::nullopt)};
        return error;
    }
    auto child = std::make_shared<FakeChild>();
    child->spec = spec;
    child->outputPath = pathOfDescriptor(spec.outputFd);
    child->onExit = std::move(onExit);
    // Goes through the descriptor the controller opened, so the text lands in the real log file
    // and tests can read it back there.
    if (!startOutput_.empty() && spec.outputFd >= 0) {
        const ssize_t written = ::write(spec.outputFd, startOutput_.data(), startOutput_.size());
        EXPECT_EQ(written, static_cast<ssize_t>(startOutput_.size())) << "the child's output descriptor is not writable";
    }
    children_.push_back(child);
    return std::shared_ptr<platform::ChildProcess>(child);
}

void FakeProcesses::exit(const std::shared_ptr<FakeChild>& child, platform::ExitStatus status) {
    ASSERT_TRUE(child);
    ASSERT_FALSE(child->reaped) << "a child ends only once";
    // Set before the exit callback is posted. A signal sent between this call and the callback
    // already counts as one after the reap.
    child->reaped = true;
    loop_.post([child, status] { child->onExit(status); });
}

std::vector<std::shared_ptr<FakeChild>> FakeProcesses::childrenOf(const std::string& program) const {
    std::vector<std::shared_ptr<FakeChild>> out;
    for (const auto& child : children_)
        if (child->spec.program == program) out.push_back(child);
    return out;
}

std::size_t FakeProcesses::attemptsOf(const std::string& program) const {
    std::size_t n = 0;
    for (const auto& attempt : attempts_)
        if (attempt.program == program) ++n;
    return n;
}

int FakeProcesses::signalsAfterReap() const {
    int n = 0;
    for (const auto& child : children_) n += child->signalsAfterReap;
    return n;
}

// ---------------------------------------------------------------------------------------------
// FakeHttp

struct FakeHttp::Sent {
    // A request is in flight until it is delivered or abandoned. Between the answer and its
    // delivery it still counts as in flight, though pending() is already false.
    platform::HttpRequest request;
    TimePoint sentAt;
    std::function<void(Result<platform::HttpResponse>)> done;
    bool answered = false;   // the test or the responder has given its answer
    bool delivered = false;  // the answer has reached the caller
    bool abandoned = false;  // the caller let go before delivery
};

class FakeHttp::Handle final : public platform::PendingRequest {
public:
    explicit Handle(std::shared_ptr<Sent> sent) : sent_(std::move(sent)) {}
    ~Handle() override {
        // Dropping the handle before delivery cancels the callback; dropping it afterwards changes
        // nothing.
        if (!sent_->delivered) sent_->abandoned = true;
    }

private:
    std::shared_ptr<Sent> sent_;
};

std::unique_ptr<platform::PendingRequest> FakeHttp::send(platform::HttpRequest request,
                                                         std::function<void(Result<platform::HttpResponse>)> done) {
    auto sent = std::make_shared<Sent>();
    sent->request = std::move(request);
    sent->sentAt = loop_.now();
    sent->done = std::move(done);
    sent_.push_back(sent);
    // Measured after the request is added, so it counts itself: a lone request gives 1.
    maxInFlight_ = std::max(maxInFlight_, inFlight());
    if (responder_) {
        // An empty reply leaves the request pending, for the test to answer by index. A given one
        // is only posted, so the caller holds its handle before the callback runs.
        if (Reply automatic = responder_(sent->request)) deliver(sent_.size() - 1, std::move(*automatic));
    }
    return std::make_unique<Handle>(sent);
}

void FakeHttp::deliver(std::size_t index, Result<platform::HttpResponse> result) {
    ASSERT_LT(index, sent_.size());
    std::shared_ptr<Sent> sent = sent_[index];
    ASSERT_FALSE(sent->answered) << "request " << index << " was answered already";
    sent->answered = true;
    loop_.post([sent, result = std::move(result)]() mutable {
        // Checked at delivery and not when the answer is given, because the caller may let go in
        // between.
        if (sent->abandoned) return;
        // Set before the callback, which may destroy the handle or send the next request.
        // Otherwise the finished request would be marked abandoned, or counted in flight beside
        // the new one.
        sent->delivered = true;
        // Moved out so that whatever the callback captured is released after the call, although
        // the record itself stays in sent_.
        auto done = std::move(sent->done);
        done(std::move(result));
    });
}

void FakeHttp::reply(std::size_t index, int status, std::string body) {
    deliver(index, platform::HttpResponse{status, std::move(body)});
}

void FakeHttp::fail(std::size_t index, std::string description) { deliver(index, Error{std::move(description)}); }

const platform::HttpRequest& FakeHttp::request(std::size_t index) const {
    EXPECT_LT(index, sent_.size());
    return sent_.at(index)->request;
}

TimePoint FakeHttp::sentAt(std::size_t index) const { return sent_.at(index)->sentAt; }

bool FakeHttp::pending(std::size_t index) const {
    const Sent& s = *sent_.at(index);
    return !s.answered && !s.abandoned;
}

bool FakeHttp::abandoned(std::size_t index) const { return sent_.at(index)->abandoned; }

std::size_t FakeHttp::inFlight() const {
    std::size_t n = 0;
    for (const auto& s : sent_)
        if (!s->delivered && !s->abandoned) ++n;
    return n;
}

std::string FakeHttp::label(std::size_t index) const { return labelOf(request(index)); }

namespace {

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// Names a request for test expectations: a directory step by its method and path, a node call by
// the "action" in its body, and anything else by method and URL.
std::string labelOf(const platform::HttpRequest& r) {
    if (r.method == "GET" && endsWith(r.url, "/api/nodes")) return "directory";
    for (const char* step : {"challenge", "register"}) {
        const std::string path = std::string("/api/nodes/") + step;
        if (r.method == "POST" && r.url.size() >= path.size() &&
            r.url.compare(r.url.size() - path.size(), path.size(), path) == 0)
            return step;
    }
    if (r.body) {
        // With exceptions off, text that is not JSON gives a discarded value, which is no object
        // and so falls through to the method and URL.
        Json body = Json::parse(*r.body, nullptr, false);
        if (body.is_object() && body.contains("action") && body["action"].is_string())
            return body["action"].get<std::string>();
    }
    return r.method + " " + r.url;
}

std::size_t FakeHttp::countOf(const std::string& wanted) const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < sent_.size(); ++i)
        if (label(i) == wanted) ++n;
    return n;
}

std::vector<std::string> FakeHttp::labels() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < sent_.size(); ++i) out.push_back(label(i));
    return out;
}

namespace {

std::optional<std::string> actionOf(const platform::HttpRequest& request) {
    if (request.method != "POST" || !request.body) return std::nullopt;
    Json body = Json::parse(*request.body, nullptr, false);
    if (!body.is_object() || !body.contains("action") || !body["action"].is_string()) return std::nullopt;
    return body["action"].get<std::string>();
}

FakeHttp::Reply ok(const Json& body) { return Result<platform::HttpResponse>(platform::HttpResponse{200, body.dump()}); }

}  // namespace

FakeHttp::Responder healthyNode(std::optional<std::string> genesisSource, int peers) {
    return [genesisSource, peers](const platform::HttpRequest& request) -> FakeHttp::Reply {
        const std::optional<std::string> action = actionOf(request);
        // Not a node call, so it is left to another responder or to the test.
        if (!action) return std::nullopt;
        if (*action == "block_info") {
            Json contents = {{"type", "open"}, {"representative", "orvek_1test"}};
            if (genesisSource) contents["source"] = *genesisSource;
            return ok({{"block_account", "orvek_1test"}, {"amount", "1"}, {"contents", contents}});
        }
        if (*action == "peers") {
            // An explicit object, so that zero peers is sent as {} and not as null.
            Json members = Json::object();
            for (int i = 0; i < peers; ++i) members["[::ffff:10.0.0." + std::to_string(i + 1) + "]:17675"] = "20";
            return ok({{"peers", members}});
        }
        if (*action == "block_count") return ok({{"count", "7"}, {"unchecked", "0"}});
        return std::nullopt;
    };
}

FakeHttp::Responder directoryListing(int nodes) {
    return [nodes](const platform::HttpRequest& request) -> FakeHttp::Reply {
        if (labelOf(request) != "directory") return std::nullopt;
        // An explicit array, so that zero nodes is sent as [] and not as null.
        Json list = Json::array();
        for (int i = 0; i < nodes; ++i) list.push_back({{"address", "node" + std::to_string(i)}});
        return ok({{"nodes", list}});
    };
}

// The first responder with an answer wins, so order matters where two of them know the same
// request.
FakeHttp::Responder firstOf(std::vector<FakeHttp::Responder> responders) {
    return [responders = std::move(responders)](const platform::HttpRequest& request) -> FakeHttp::Reply {
        for (const auto& responder : responders)
            if (FakeHttp::Reply reply = responder(request)) return reply;
        return std::nullopt;
    };
}

FakeHttp::Responder directoryAnnouncements(const Json& manifest) {
    // Shared by all copies of the responder, so nonces keep counting up from nonce-1 even when the
    // std::function is copied.
    auto issued = std::make_shared<int>(0);
    return [manifest, issued](const platform::HttpRequest& request) -> FakeHttp::Reply {
        auto endsWith = [&](const std::string& path) {
            return request.url.size() >= path.size() &&
                   request.url.compare(request.url.size() - path.size(), path.size(), path) == 0;
        };
        if (request.method != "POST") return std::nullopt;
        if (endsWith("/api/nodes/challenge")) {
            Json challenge = {{"nonce", "nonce-" + std::to_string(++*issued)}};
            for (const char* key : {"network", "genesisHash"})
                if (manifest.contains(key)) challenge[key] = manifest[key];
            return ok(challenge);
        }
        if (endsWith("/api/nodes/register")) return ok(Json::object());
        return std::nullopt;
    };
}

// ---------------------------------------------------------------------------------------------
// The rest of the shell.

platform::PortProbe::State FakePorts::check(int port) {
    checked.push_back(port);
    // A port the test has not set up counts as free.
    auto it = states.find(port);
    return it == states.end() ? State::free : it->second;
}

void FakeConsole::printLine(std::string_view line) {
    lines.emplace_back(line);
    printedAt.push_back(loop_.elapsed());
}

void FakeApplication::end() {
    ended = true;
    // Stops runUntilIdle and advance before their next entry, as nothing runs in a process that
    // has ended.
    loop_.halt();
}

void FakeApplication::requestTermination() {
    ++terminationRequests;
    // The shell asks the controller from the loop, not from inside the call.
    loop_.post([this] { (void)systemRequestsTermination(); });
}

TerminateReply FakeApplication::systemRequestsTermination() {
    if (!shouldTerminate) {
        ADD_FAILURE() << "no termination handler attached";
        return TerminateReply::now;
    }
    const TerminateReply answer = shouldTerminate();
    answers.push_back(answer);
    // Any answer other than now leaves the application running until replyToTermination is called.
    if (answer == TerminateReply::now)
        end();
    else
        deferred = true;
    return answer;
}

void FakeApplication::replyToTermination(bool allow) {
    replies.push_back(allow);
    // The reply is recorded even when no request is waiting, but then has no effect. A refusal
    // clears the waiting request and the application goes on.
    if (!deferred) return;
    deferred = false;
    if (allow) end();
}

void FakeApplication::exit(int status) {
    ++exitCalls;
    EXPECT_EQ(exitCalls, 1) << "the process can end only once";
    // The first status is kept, so a second call fails the test without hiding the original
    // result.
    if (!exitStatus) exitStatus = status;
    end();
}

namespace {

class FakeStatusItem final : public platform::StatusItem {
public:
    explicit FakeStatusItem(std::shared_ptr<StatusItemRecord> record) : record_(std::move(record)) {}
    // The record is shared with FakeDesktop, so a test can see that the item is gone and still
    // read its menus.
    ~FakeStatusItem() override { record_->destroyed = true; }
    void setMenu(std::vector<MenuEntry> entries) override { record_->menus.push_back(std::move(entries)); }
    void setToolTip(const std::string& text) override { record_->toolTip = text; }

private:
    std::shared_ptr<StatusItemRecord> record_;
};

class FakeUpdater final : public platform::Updater {
public:
    explicit FakeUpdater(std::shared_ptr<int> checks) : checks_(std::move(checks)) {}
    void checkNow() override { ++*checks_; }

private:
    std::shared_ptr<int> checks_;
};

}  // namespace

std::unique_ptr<platform::StatusItem> FakeDesktop::createStatusItem(const std::string& logoPath,
                                                                    std::function<void(MenuCommand)> onCommand) {
    // The record outlives the item, so a test that starts another application on the same desktop
    // must reset statusItem first.
    EXPECT_FALSE(statusItem) << "one status item per application";
    statusItem = std::make_shared<StatusItemRecord>();
    statusItem->logoPath = logoPath;
    statusItem->onCommand = std::move(onCommand);
    return std::make_unique<FakeStatusItem>(statusItem);
}

std::unique_ptr<platform::Updater> FakeDesktop::createUpdater(platform::InstallOnQuitNotice installOnQuit) {
    ++updatersCreated;
    notice = std::move(installOnQuit);
    return std::make_unique<FakeUpdater>(updateChecks);
}

bool FakeDesktop::noticeInstallOnQuit(std::function<void()> installNow) {
    // Works only after createUpdater has stored the controller's notice; the result is the
    // controller's own answer.
    if (!notice) {
        ADD_FAILURE() << "no updater was created";
        return false;
    }
    return notice(std::move(installNow));
}

platform::UserDefaults::Value FakeDefaults::read(const std::string& key) {
    auto it = values.find(key);
    // A missing key reads as Absent, which differs from a stored false.
    return it == values.end() ? Value{Absent{}} : it->second;
}

void FakeDefaults::setBool(const std::string& key, bool value) {
    // Logged even when the value does not change, so tests can count writes.
    writes.emplace_back(key, value);
    values[key] = value;
}

void FakeDefaults::remove(const std::string& key) {
    // Logged even when the key was not there.
    removals.push_back(key);
    values.erase(key);
}

}  // namespace orvek::fake
