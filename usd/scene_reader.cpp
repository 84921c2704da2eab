/*
 * Keeps a stage on a thread of its own and lets callers reach it through messages.
 * spawn_scene_reader starts the thread and waits for the first open; after that each call puts a
 * request in the queue and blocks on a one-message reply channel until the answer, a timeout or a
 * closed channel. The thread serves requests one at a time and reopens the stage when the shared
 * revision counter has moved. Handles do not wait for a running thread: it is retired, ends once
 * its request sender is gone, and is joined later.
 */
#include "usd/scene_reader.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "usd/composition_text.hpp"

namespace zelvik::usd::scene {
namespace {

constexpr const char* kTimedOut = "timed out waiting on channel";
constexpr const char* kSenderClosed = "channel is empty and sending half is closed";
constexpr const char* kQueueClosed = "sending on a closed channel";
constexpr const char* kGone = "scene reader unavailable; reopen scene";
constexpr const char* kReloaded = "scene reloaded during sampling; retry the frame";

// Starts at 1, so the default reader_id of 0 in a result names no reader.
std::atomic<std::uint64_t> g_next_reader_id{1};
std::atomic<int> g_running_threads{0};

// ---- one-message reply channel ----

template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
};

// The destructor marks the sender as gone, so a request dropped anywhere without an answer wakes
// its requester. Moving leaves slot_ null, which keeps the emptied object from closing the
// channel.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) = delete;
  ~ReplySender() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->sender_alive = false;
    slot_->ready.notify_all();
  }
  // False when the requester stopped waiting; the value is then dropped.
  bool send(T value) {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->receiver_alive || slot_->value) return false;
    slot_->value = std::move(value);
    slot_->ready.notify_all();
    return true;
  }

 private:
  std::shared_ptr<Slot<T>> slot_;
};

template <class T>
class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<Slot<T>> slot) : slot_(std::move(slot)) {}
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver() {
    if (!slot_) return;
    std::lock_guard lock(slot_->mutex);
    slot_->receiver_alive = false;
    slot_->value.reset();
  }
  // The reply, or why none came: kTimedOut or kSenderClosed.
  std::expected<T, const char*> receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(slot_->mutex);
    // A dead sender also ends the wait, so a dropped request is reported at once instead of after
    // the full timeout.
    auto arrived = [&] { return slot_->value.has_value() || !slot_->sender_alive; };
    const auto now = std::chrono::steady_clock::now();
    if (timeout > std::chrono::steady_clock::time_point::max() - now) {
      slot_->ready.wait(lock, arrived);  // the deadline cannot be represented
    } else if (!slot_->ready.wait_until(lock, now + timeout, arrived)) {
      return std::unexpected(kTimedOut);
    }
    // Decided by the value, not by sender_alive: a reply sent just before the sender was destroyed
    // is still delivered.
    if (!slot_->value) return std::unexpected(kSenderClosed);
    T out = std::move(*slot_->value);
    slot_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<Slot<T>> slot_;
};

template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_channel() {
  auto slot = std::make_shared<Slot<T>>();
  return {ReplySender<T>(slot), ReplyReceiver<T>(slot)};
}

// ---- requests ----

struct StageInfoRequest {
  ReplySender<std::expected<StageInfo, SceneError>> reply;
};
struct QueryRequest {
  std::optional<double> time;
  ReplySender<std::expected<QueryResult, SceneError>> reply;
  // A copy of the caller's query, since the caller may time out and return while the request is
  // still queued.
  SceneQuery query;
};
struct RefreshRequest {
  ReplySender<std::expected<SceneIdentity, SceneError>> reply;
};
using SceneRequest = std::variant<StageInfoRequest, QueryRequest, RefreshRequest>;

// Unbounded, in order, many senders and one receiver.
struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SceneRequest> items;
  int senders = 0;
  bool receiver_alive = true;
};

class RequestSender {
 public:
  explicit RequestSender(std::shared_ptr<Queue> q) : q_(std::move(q)) {
    std::lock_guard lock(q_->mutex);
    ++q_->senders;
  }
  RequestSender(const RequestSender&) = delete;
  ~RequestSender() {
    std::lock_guard lock(q_->mutex);
    // Wakes the thread from its wait so that it can see the last sender has gone and end.
    if (--q_->senders == 0) q_->ready.notify_all();
  }
  // False when the thread has ended; the request is dropped, which closes its reply channel.
  bool send(SceneRequest request) {
    std::lock_guard lock(q_->mutex);
    if (!q_->receiver_alive) return false;
    q_->items.push_back(std::move(request));
    q_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<Queue> q_;
};

class RequestReceiver {
 public:
  explicit RequestReceiver(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  RequestReceiver(RequestReceiver&&) noexcept = default;
  ~RequestReceiver() {
    if (!q_) return;
    // Declared outside the locked block so that the requests are destroyed after the queue mutex
    // is released; their destructors lock the reply slots.
    std::deque<SceneRequest> pending;
    {
      std::lock_guard lock(q_->mutex);
      q_->receiver_alive = false;
      pending.swap(q_->items);
    }
    // Dropping the pending requests closes their reply channels, so nobody waits on them.
  }
  // The next request; nothing once every sender is gone and the queue is empty.
  std::optional<SceneRequest> receive() {
    std::unique_lock lock(q_->mutex);
    q_->ready.wait(lock, [&] { return !q_->items.empty() || q_->senders == 0; });
    // Requests accepted before the last sender left are still handed out, because the queue is
    // tested and not the sender count.
    if (q_->items.empty()) return std::nullopt;
    SceneRequest r = std::move(q_->items.front());
    q_->items.pop_front();
    return r;
  }

 private:
  std::shared_ptr<Queue> q_;
};

// ---- threads ----

struct ReaderThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;
};

// Threads of dropped handles, joined once they have ended.
class RetiredThreads {
 public:
  // Destroying a std::thread that is still joinable terminates the program, so the list waits for
  // its threads first.
  ~RetiredThreads() { join_all(); }
  // Joins the threads that have finished, the new one included if it has, and leaves the running
  // ones for a later call. The joins come after the lock is released so that other handles can
  // retire meanwhile.
  void retire(ReaderThread t) {
    std::vector<ReaderThread> done;
    {
      std::lock_guard lock(mutex_);
      threads_.push_back(std::move(t));
      for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->finished->load()) {
          done.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& d : done) d.thread.join();
  }
  // Waits for running threads too. Their request senders were dropped before they were retired, so
  // each ends once its current work and queue are done.
  void join_all() {
    std::vector<ReaderThread> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(threads_);
    }
    for (auto& t : all) t.thread.join();
  }

 private:
  std::mutex mutex_;
  std::vector<ReaderThread> threads_;
};

RetiredThreads& retired_threads() {
  static RetiredThreads threads;
  return threads;
}

struct ReaderContext {
  ReplySender<std::expected<void, SceneError>> startup;
  RequestReceiver requests;
  std::string scene_path;
  SceneReaderOptions options;
  RevisionCounter revision;
  ReaderTuning tuning;
};

// Accepts well-formed UTF-8 and nothing else. The lead byte gives the length, and each
// continuation byte adds six bits: C3 A9 starts with 0x03 and becomes 0x03 << 6 | 0x29 = 0xE9.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The sum is the index of the last byte needed, so a sequence cut off by the end of the string
    // fails before it is read.
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point allowed for each length refuses overlong forms: C0 AF decodes to
    // 0x2F, below the 0x80 that two bytes require. The test after it also refuses surrogates.
    const std::uint32_t min = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// Serves one request against the held stage, opening it first when needed.
template <class Request>
void serve(ReaderContext& ctx, std::uint64_t reader_id, std::optional<SceneStage>& held,
           std::uint64_t& held_revision, Request& request) {
  if constexpr (std::is_same_v<Request, RefreshRequest>) {
    // Advancing the counter before it is loaded gives the reopened stage, and the identity sent
    // back, a new revision.
    ctx.revision->fetch_add(1);
    held.reset();
  }
  // Loaded once, before the open. If the counter moves while the stage opens, held_revision stays
  // behind it and the next request opens again.
  const std::uint64_t r = ctx.revision->load();
  if (!held || held_revision != r) {
    // Frees the old stage before the new one is opened, so two are not held at once. If the open
    // fails, nothing is held and the next request tries again.
    held.reset();
    if (ctx.tuning.before_open) ctx.tuning.before_open();
    auto opened = open_scene_stage(ctx.scene_path, ctx.options);
    if (!opened) {
      request.reply.send(std::unexpected(opened.error()));
      return;
    }
    held = std::move(*opened);
    held_revision = r;
  }
  if constexpr (std::is_same_v<Request, StageInfoRequest>) {
    request.reply.send(read_stage_metadata(*held->stage, held->scene_path));
  } else if constexpr (std::is_same_v<Request, QueryRequest>) {
    auto result = evaluate_scene_query(*held, request.time, request.query, reader_id, r);
    if (ctx.tuning.after_query) ctx.tuning.after_query();
    // The counter may move while the query runs, and the result would then describe a stage
    // already out of date; the caller gets an error to retry on instead.
    if (ctx.revision->load() != r) {
      request.reply.send(std::unexpected(SceneError::reader(kReloaded)));
    } else {
      request.reply.send(std::move(result));
    }
  } else {
    request.reply.send(SceneIdentity{reader_id, r});
  }
}

void scene_reader_loop(ReaderContext& ctx) {
  const std::uint64_t reader_id = g_next_reader_id.fetch_add(1);
  // Read before the open for the same reason as in serve: a change during the open must make the
  // first request reopen.
  const std::uint64_t r0 = ctx.revision->load();
  std::optional<SceneStage> held;
  std::uint64_t held_revision = r0;
  {
    std::expected<SceneStage, SceneError> opened = std::unexpected(SceneError::reader(""));
    try {
      if (ctx.tuning.before_open) ctx.tuning.before_open();
      opened = open_scene_stage(ctx.scene_path, ctx.options);
    } catch (const std::exception& e) {
      opened = std::unexpected(
          SceneError::reader(fmt::format("opening {}: {}", ctx.scene_path, e.what())));
    }
    if (!opened) {
      ctx.startup.send(std::unexpected(opened.error()));
      return;
    }
    held = std::move(*opened);
    ctx.startup.send({});
  }
  while (auto request = ctx.requests.receive()) {
    std::visit(
        [&](auto& req) {
          try {
            serve(ctx, reader_id, held, held_revision, req);
          } catch (const std::exception& e) {
            // The stage may be half-built: drop it, report the failure and keep serving.
            held.reset();
            req.reply.send(std::unexpected(SceneError::reader(e.what())));
          }
        },
        *request);
  }
}

void scene_reader_thread_main(ReaderContext moved, std::shared_ptr<std::atomic<bool>> finished) {
  pthread_setname_np(pthread_self(), "zelvik-usd");
  try {
    // Everything the thread owns is released before it counts as finished, so that joining a
    // finished thread never waits.
    ReaderContext ctx = std::move(moved);
    scene_reader_loop(ctx);
  } catch (...) {
    // Nothing escapes the thread; the handle sees its channels close.
  }
  g_running_threads.fetch_sub(1);
  finished->store(true);
}

}  // namespace

namespace detail {
struct ReaderLink {
  RequestSender requests;
  ReaderThread thread;

  ReaderLink(std::shared_ptr<Queue> queue, std::chrono::milliseconds exchange_timeout)
      : requests(std::move(queue)), timeout(exchange_timeout) {}

  // The thread is taken out before the link is destroyed, since a joinable std::thread must not be
  // destroyed. With the sender gone the thread ends by itself, and the caller does not wait for
  // it.
  static void retire(std::unique_ptr<ReaderLink> link) {
    if (!link) return;
    ReaderThread t = std::move(link->thread);
    link.reset();  // drops the request sender
    retired_threads().retire(std::move(t));
  }

  // Sends one request and waits for its reply; make receives the reply sender and wraps it in the
  // request. A failure of the channel, a timeout included, retires the link for good, and later
  // calls get kGone. An error inside a delivered reply is passed on and leaves the reader usable.
  template <class Reply, class Make>
  static std::expected<Reply, SceneError> exchange(SceneReader& reader, Make make) {
    auto [sender, receiver] = reply_channel<std::expected<Reply, SceneError>>();
    if (!reader.link_)
      return std::unexpected(SceneError::reader(fmt::format("{}: {}", reader.scene_path_, kGone)));
    const auto timeout = reader.link_->timeout;
    if (!reader.link_->requests.send(make(std::move(sender)))) {
      retire(std::move(reader.link_));
      return std::unexpected(
          SceneError::reader(fmt::format("{}: {}", reader.scene_path_, kQueueClosed)));
    }
    auto reply = receiver.receive(timeout);
    if (!reply) {
      retire(std::move(reader.link_));
      return std::unexpected(
          SceneError::reader(fmt::format("{}: {}", reader.scene_path_, reply.error())));
    }
    return std::move(*reply);
  }

  std::chrono::milliseconds timeout;
};
}  // namespace detail

SceneReader::SceneReader(std::string scene_path, std::unique_ptr<detail::ReaderLink> link)
    : scene_path_(std::move(scene_path)), link_(std::move(link)) {}
SceneReader::SceneReader(SceneReader&&) noexcept = default;
// The current thread has to be retired first; replacing link_ directly would destroy a joinable
// thread.
SceneReader& SceneReader::operator=(SceneReader&& other) noexcept {
  if (this != &other) {
    detail::ReaderLink::retire(std::move(link_));
    scene_path_ = std::move(other.scene_path_);
    link_ = std::move(other.link_);
  }
  return *this;
}
SceneReader::~SceneReader() {
  detail::ReaderLink::retire(std::move(link_));
}

std::expected<SceneStage, SceneError> open_scene_stage(const std::string& scene_path,
                                                       const SceneReaderOptions& options) {
  if (!valid_utf8(scene_path))
    return std::unexpected(SceneError::invalid_request("path is not Unicode"));
  StageOptions stage_options;
  stage_options.search_paths = options.search_paths;
  stage_options.population_mask = {"/"};
  stage_options.load_payloads = options.load_payloads;
  auto stage = Stage::open(scene_path, stage_options);
  if (!stage) return std::unexpected(SceneError::scene(scene_path, stage.error()));
  // Composes every prim now rather than during the first query.
  if (auto walk = collect_prim_paths(**stage, scene_path); !walk)
    return std::unexpected(walk.error());
  // Read after the walk, so that errors from composing the prims are already in the list.
  const auto& errors = (*stage)->composition_errors();
  if (options.strict_composition && !errors.empty())
    return std::unexpected(SceneError::scene(scene_path, composition_failure_message(errors)));
  return SceneStage{std::move(*stage), scene_path, options.strict_composition};
}

std::expected<SceneReader, SceneError> spawn_scene_reader(const std::string& scene_path,
                                                          const SceneReaderOptions& options,
                                                          RevisionCounter revision,
                                                          ReaderTuning tuning) {
  // With a null buffer realpath allocates the result, which has to be freed here. A missing file
  // fails at this point, before a thread exists.
  char* resolved = ::realpath(scene_path.c_str(), nullptr);
  if (!resolved) return std::unexpected(SceneError::scene(scene_path, std::strerror(errno)));
  std::string canonical(resolved);
  std::free(resolved);
  for (const auto& p : options.search_paths)
    if (p.empty() || p.front() != '/')
      return std::unexpected(SceneError::invalid_request("resolver search paths must be absolute"));

  auto queue = std::make_shared<Queue>();
  auto [startup_sender, startup_receiver] = reply_channel<std::expected<void, SceneError>>();
  // Built before the thread starts, because its sender raises the count to 1; a thread that found
  // zero senders would end on its first receive.
  auto link = std::make_unique<detail::ReaderLink>(queue, tuning.exchange_timeout);
  const auto timeout = tuning.exchange_timeout;
  // The path is copied because error texts and the handle still need it. A caller's counter is
  // shared with the thread, so advancing it elsewhere forces a reopen; without one, the reader
  // gets its own.
  ReaderContext context{std::move(startup_sender),
                        RequestReceiver(queue),
                        canonical,
                        options,
                        revision ? std::move(revision) : make_revision_counter(),
                        std::move(tuning)};
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Raised before the start, since the new thread could otherwise lower the count first; a failed
  // start takes it back.
  g_running_threads.fetch_add(1);
  try {
    link->thread.thread = std::thread(scene_reader_thread_main, std::move(context), finished);
  } catch (const std::system_error& e) {
    g_running_threads.fetch_sub(1);
    return std::unexpected(SceneError::reader(e.what()));
  }
  link->thread.finished = finished;

  // The timeout covers the whole first open. After a timeout the thread is left to finish the open
  // and then ends.
  auto opened = startup_receiver.receive(timeout);
  if (!opened) {
    detail::ReaderLink::retire(std::move(link));
    return std::unexpected(
        SceneError::reader(fmt::format("opening {}: {}", canonical, opened.error())));
  }
  if (!*opened) {
    detail::ReaderLink::retire(std::move(link));
    return std::unexpected(opened->error());
  }
  return SceneReader(std::move(canonical), std::move(link));
}

std::expected<StageInfo, SceneError> request_scene_info(SceneReader& reader) {
  return detail::ReaderLink::exchange<StageInfo>(
      reader, [](auto sender) { return SceneRequest(StageInfoRequest{std::move(sender)}); });
}

std::expected<QueryResult, SceneError> query_scene_at_time(SceneReader& reader,
                                                           const SceneQuery& query,
                                                           std::optional<double> time) {
  // Checked on the calling side, so a bad query is refused without reaching the thread.
  if (auto valid = validate_scene_query(query); !valid) return std::unexpected(valid.error());
  if (time && !std::isfinite(*time))
    return std::unexpected(SceneError::invalid_request("time must be finite"));
  return detail::ReaderLink::exchange<QueryResult>(reader, [&](auto sender) {
    return SceneRequest(QueryRequest{time, std::move(sender), query});
  });
}

// A successful reply comes after the stage has been opened again, so the exchange timeout has to
// cover that open.
std::expected<SceneIdentity, SceneError> refresh_scene(SceneReader& reader) {
  return detail::ReaderLink::exchange<SceneIdentity>(
      reader, [](auto sender) { return SceneRequest(RefreshRequest{std::move(sender)}); });
}

// Retired threads count too until they end.
int running_scene_reader_threads() {
  return g_running_threads.load();
}

// Blocks until they have ended; threads of live handles are not in the list and are left alone.
void join_retired_scene_readers() {
  retired_threads().join_all();
}

}  // namespace zelvik::usd::scene
