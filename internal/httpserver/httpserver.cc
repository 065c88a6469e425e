// Boost.Beast/Asio stay inside this one translation unit.
#include "internal/httpserver/httpserver.h"

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace httpserver {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::AsciiEqualFold(key, name)) return value;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::AsciiEqualFold(key, name)) return true;
  }
  return false;
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (text::AsciiEqualFold(key, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const errs::Error& ErrServerClosed() {
  static const errs::Error kClosed = errs::New("http: Server closed");
  return kClosed;
}

const errs::Error& ErrClientGone() {
  static const errs::Error kGone = errs::New("client went away");
  return kGone;
}

namespace detail_httpserver {

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         ep.port());
    }
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

std::string IPText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

// System messages start with a capital letter; error texts here don't.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// Whether a failed write means that the peer closed or reset the
// connection (rather than a timeout or a local failure).
bool PeerWentAway(const beast::error_code& ec) {
  return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
         ec == asio::error::connection_aborted || ec == asio::error::eof ||
         ec == asio::error::not_connected;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int DefaultMaxConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 64, 65536));
}

// Failed accept calls that a later call may survive: the process or the
// system is out of descriptors or memory, or the peer gave up first.
bool TransientAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == asio::error::connection_reset || ec == asio::error::try_again ||
         ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM ||
         ec.value() == EINTR;
}

// Handler threads, started when a task finds none idle (up to a cap) and
// ended after a while without work. Every thread is joined: the ones that
// ended on their own by the next Post, the rest by Join.
class WorkerPool {
 public:
  WorkerPool(size_t min_threads, size_t max_threads, std::chrono::milliseconds idle_exit)
      : min_threads_(min_threads), max_threads_(std::max<size_t>(1, max_threads)),
        idle_exit_(idle_exit) {}
  ~WorkerPool() { Join(); }

  // False, and the task dropped, once Join began: nothing would run it.
  bool Post(std::function<void()> task) {
    std::list<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      tasks_.push_back(std::move(task));
      if (idle_ < tasks_.size() && live_ < max_threads_ && !stopping_) {
        ++live_;
        threads_.emplace_back();
        auto it = std::prev(threads_.end());
        *it = std::thread([this, it] { Work(it); });
      }
      ended.splice(ended.end(), ended_);
    }
    cv_.notify_one();
    for (auto& t : ended) t.join();
    return true;
  }

  // Runs what is queued, then ends and joins every thread; later tasks are
  // refused.
  void Join() {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    {
      std::unique_lock lock(mu_);
      done_cv_.wait(lock, [this] { return live_ == 0; });
      all.splice(all.end(), threads_);
      all.splice(all.end(), ended_);
    }
    for (auto& t : all) {
      if (t.joinable()) t.join();
    }
  }

  size_t Threads() {
    std::lock_guard lock(mu_);
    return live_;
  }

 private:
  void Work(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    while (true) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
        continue;
      }
      if (stopping_) break;
      ++idle_;
      bool woken = cv_.wait_for(lock, idle_exit_, [this] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woken && live_ > min_threads_) break;
    }
    --live_;
    // Joined by a later Post or by Join (which waits for live_ to reach 0
    // before it takes the list).
    if (!stopping_) ended_.splice(ended_.end(), threads_, self);
    done_cv_.notify_all();
  }

  const size_t min_threads_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> ended_;
  size_t live_ = 0;
  size_t idle_ = 0;
  bool stopping_ = false;
};

class Session;

// The open connections of one listener, shared with the sessions so that a
// session may end after the listener's object.
struct Registry {
  struct Entry {
    std::weak_ptr<Session> session;
    std::shared_ptr<std::atomic<bool>> idle;
    // Set once the server ends the connection's requests (closing); its
    // requests share it (Request::server_closed).
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, Entry> sessions;  // by age, oldest first
  uint64_t next_id = 1;
  // Changed without the lock; the last request to end takes the lock to
  // wake a waiting Shutdown.
  std::atomic<int> active_requests{0};
  bool closed = false;               // Close ran: nothing is waited for any more
  bool closing = false;              // Close is closing every connection
  bool ending = false;               // the server ends the requests it runs
  std::function<void()> on_release;  // wakes a paused accept loop
};

size_t HeaderLimit(const Options& options) {
  return std::min<size_t>(options.max_header_bytes, UINT32_MAX);
}

// Room for unparsed bytes beyond the header limit: reads of up to 64 KiB
// and a pipelined request behind the one being read.
constexpr size_t kBufferSlack = 128 * 1024;

// What a connection keeps of bytes it has read but not parsed. Body bytes
// are parsed as they arrive; a chunk line or a trailer section is parsed
// only once it is whole, so this bounds how much of one is held.
size_t BufferLimit(const Options& options) { return HeaderLimit(options) + kBufferSlack; }

// The read buffer grows to what one request needed (a header block near
// the limit takes it to BufferLimit) and does not shrink by itself. Once a
// request is parsed, a buffer larger than this is cut down to the bytes it
// still holds (a pipelined request), so a connection keeps a few KiB
// between requests however large the last one was.
constexpr size_t kKeptReadBuffer = 16 * 1024;

// Of a graceful shutdown's grace, the last part (this long, at most half of
// it) is kept for ending the requests still running then: their contexts
// are cancelled and the answers they return are written before the
// connections close.
constexpr std::chrono::milliseconds kEndingTime{1000};

// How long Close waits for the connections it closed to end on their
// threads (they end at once: their sockets are closed); it bounds a close
// that something unforeseen holds up.
constexpr std::chrono::milliseconds kCloseDrain{2000};

constexpr std::string_view kHeadersTooLargeCause = "request header fields too large";
constexpr std::string_view kTooManyFieldsCause = "too many header fields";
constexpr std::string_view kExtensionsTooLargeCause = "chunk extensions too large";
constexpr std::string_view kBareLineFeedCause = "bare line feed";
constexpr std::string_view kBareCarriageReturnCause = "bare carriage return";

// Reads one request: the request line, the fields into our own list (no
// per-field size limit besides the header limit, at most max_header_fields
// of them) and the body up to a cap. The header block, the chunk extensions
// and the trailer section share the header limit; trailer fields are read
// and dropped. What it refuses it keeps in refusal().
//
// The header block is counted here, line by line as the lines are handed
// over: Beast's own header limit bounds only the bytes one call to put
// holds unparsed, and the lines it hands over are consumed, so a block
// sent a field per read would never reach it.
class RequestParser : public http::basic_parser<true> {
 public:
  // input is the buffer the parser is given bytes from, whole.
  RequestParser(const Options& options, const beast::flat_buffer& input)
      : input_(input), max_header_(HeaderLimit(options)),
        max_fields_(options.max_header_fields), max_body_(options.max_body_bytes) {
    header_limit(static_cast<uint32_t>(max_header_));
    body_limit(boost::none);  // checked here, to stop one byte past the cap
  }

  // The bytes of the header block handed over so far: the request line
  // and whole field lines, and the empty line that ends the block once it
  // is read; after the block, with the chunk extensions and trailer fields
  // read since.
  size_t framing_bytes() const { return framing_bytes_; }
  size_t max_header() const { return max_header_; }

  Request& request() { return request_; }
  const Request& request() const { return request_; }
  const std::optional<Refusal>& refusal() const { return refusal_; }
  bool expects_continue() const { return expect_continue_; }
  int version() const { return version_; }
  void Refuse(RefusalKind kind, int status, std::string cause) {
    if (!refusal_) refusal_ = Refusal{kind, status, std::move(cause)};
  }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code& ec) override {
    if (!CountHeaderLine(method.data(), target.data() + target.size(), ec)) return;
    request_.method = std::string(method);
    request_.target = std::string(target);
    size_t q = request_.target.find('?');
    request_.path = request_.target.substr(0, q);
    if (q != std::string::npos) request_.raw_query = request_.target.substr(q + 1);
    version_ = version;
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_method;
  }

  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    std::string_view n(name.data(), name.size());
    std::string_view v(value.data(), value.size());
    if (Folded(n, v)) {
      Refuse(RefusalKind::kMalformed, 400, "obsolete line folding");
      ec = http::error::bad_value;
      return;
    }
    if (is_header_done()) {  // a trailer field
      CountFraming(LineLength(n.data(), v.data() + v.size()), /*trailer=*/true, ec);
      return;
    }
    // Refused before the field is kept: a block of empty fields costs far
    // more kept than read.
    if (request_.headers.size() >= max_fields_) {
      Refuse(RefusalKind::kHeadersTooLarge, 431, std::string(kTooManyFieldsCause));
      ec = http::error::header_limit;
      return;
    }
    if (!CountHeaderLine(n.data(), v.data() + v.size(), ec)) return;
    if (text::AsciiEqualFold(n, "Host")) {
      ++host_fields_;
    } else if (text::AsciiEqualFold(n, "Transfer-Encoding")) {
      ++transfer_encodings_;
      chunked_only_ = text::AsciiEqualFold(TrimOWS(v), "chunked");
    } else if (text::AsciiEqualFold(n, "Expect")) {
      expect_continue_ = text::AsciiEqualFold(TrimOWS(v), "100-continue");
    }
    request_.headers.emplace_back(std::string(n), std::string(v));
  }

  // Runs before anything of the body is read or asked for (100 Continue).
  void on_header_impl(beast::error_code& ec) override {
    framing_bytes_ += 2;  // the empty line, which every line's check allowed for
    request_.host = HeaderValue(request_.headers, "Host");
    if (transfer_encodings_ > 0 &&
        (transfer_encodings_ > 1 || !chunked_only_ || version_ < 11)) {
      Refuse(RefusalKind::kTransferEncoding, 400, "unsupported transfer encoding");
      ec = http::error::bad_transfer_encoding;
    } else if (host_fields_ > 1) {
      Refuse(RefusalKind::kMalformed, 400, "too many host headers");
      ec = http::error::bad_value;
    } else if (host_fields_ == 1 && TrimOWS(request_.host).empty()) {
      Refuse(RefusalKind::kMalformed, 400, "empty host header");
      ec = http::error::bad_value;
    } else if (host_fields_ == 0 && version_ >= 11) {
      Refuse(RefusalKind::kMalformed, 400, "missing required host header");
      ec = http::error::bad_value;
    } else if (auto length = content_length(); length && *length > max_body_) {
      Refuse(RefusalKind::kBodyTooLarge, 413, "request body too large");
      ec = http::error::body_limit;
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

  size_t Append(beast::string_view data, beast::error_code& ec) {
    size_t room = max_body_ - std::min(max_body_, request_.body.size());
    if (data.size() > room) {
      Refuse(RefusalKind::kBodyTooLarge, 413, "request body too large");
      ec = http::error::body_limit;
      return 0;
    }
    request_.body.append(data.data(), data.size());
    return data.size();
  }

  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Append(body, ec);
  }

  // The last chunk's extensions count with the trailer section they open.
  void on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                            beast::error_code& ec) override {
    CountFraming(extensions.size(), /*trailer=*/size == 0, ec);
  }

  // The length of the line that starts at `first` in the input, up to and
  // with the line feed at or after `from` (a value on one line, which the
  // parser has checked to end with CRLF, is followed by white space and
  // the line end).
  size_t LineLength(const char* first, const char* from) const {
    const char* begin = static_cast<const char*>(input_.data().data());
    std::string_view input(begin, input_.size());
    size_t end = input.find('\n', static_cast<size_t>(from - begin));
    return (end == std::string_view::npos ? input.size() : end + 1) -
           static_cast<size_t>(first - begin);
  }

  // Counts a line of the header block (the request line or a field's) and
  // refuses it when the block with it and the empty line that ends the
  // block would be over the limit; false then.
  bool CountHeaderLine(const char* first, const char* from, beast::error_code& ec) {
    framing_bytes_ += LineLength(first, from);
    if (framing_bytes_ + 2 <= max_header_) return true;
    Refuse(RefusalKind::kHeadersTooLarge, 431, std::string(kHeadersTooLargeCause));
    ec = http::error::header_limit;
    return false;
  }

  void CountFraming(size_t bytes, bool trailer, beast::error_code& ec) {
    framing_bytes_ += bytes;
    if (framing_bytes_ <= max_header_) return;
    if (trailer) {
      Refuse(RefusalKind::kHeadersTooLarge, 431, std::string(kHeadersTooLargeCause));
    } else {
      Refuse(RefusalKind::kMalformed, 400, std::string(kExtensionsTooLargeCause));
    }
    ec = http::error::header_limit;
  }

  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Append(body, ec);
  }

  void on_finish_impl(beast::error_code&) override {}

  // Whether a field's value was written over more than one line (obs-fold,
  // or a field line that starts with white space). The parser joins such a
  // value in a buffer of its own, or hands over the continuation line when
  // the first line is empty; a value on one line lies in the input right
  // after its name, the colon and optional white space. Offsets are taken
  // as unsigned distances from the input's start, so a value held
  // elsewhere falls outside it.
  bool Folded(std::string_view name, std::string_view value) const {
    const auto begin = reinterpret_cast<uintptr_t>(input_.data().data());
    const size_t size = input_.size();
    const size_t name_end = reinterpret_cast<uintptr_t>(name.data()) - begin + name.size();
    const size_t value_at = reinterpret_cast<uintptr_t>(value.data()) - begin;
    if (name_end >= size || value_at > size || value_at <= name_end) return true;
    std::string_view between(static_cast<const char*>(input_.data().data()) + name_end, value_at - name_end);
    return between.front() != ':' || between.find_first_not_of(" \t", 1) != std::string_view::npos;
  }

  const beast::flat_buffer& input_;
  Request request_;
  size_t max_header_;
  size_t max_fields_;
  size_t max_body_;
  size_t framing_bytes_ = 0;
  std::optional<Refusal> refusal_;
  int version_ = 11;
  int host_fields_ = 0;
  int transfer_encodings_ = 0;
  bool chunked_only_ = false;
  bool expect_continue_ = false;
};

}  // namespace detail_httpserver

class Server::Impl {
 public:
  Impl(Handler handler, Options options)
      : acceptor_(ioc_),
        accept_strand_(asio::make_strand(ioc_)),
        backoff_(accept_strand_),
        handler_(std::move(handler)),
        options_(std::move(options)),
        max_connections_(options_.max_connections > 0
                             ? options_.max_connections
                             : detail_httpserver::DefaultMaxConnections()),
        pool_(static_cast<size_t>(std::max(0, options_.min_handler_threads)),
              static_cast<size_t>(max_connections_) + 4, options_.idle_thread_exit),
        registry_(std::make_shared<detail_httpserver::Registry>()),
        work_(asio::make_work_guard(ioc_)) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    base_ctx_ = c;
    cancel_all_ = cancel;
  }
  ~Impl() { Close(); }

  errs::Status Bind(std::string_view address);
  void Run();
  errs::Status Shutdown(std::chrono::milliseconds grace);
  void Close();
  void StopAccepting();
  errs::Error Wait(const ctx::Context& c);

  bool Stopping() const { return stopping_.load(); }

  // Every I/O thread runs one context of its own, so a connection's work
  // never needs a lock shared with other threads. The listener's context
  // also serves connections, as the first of `session_contexts_`; the
  // others are declared before it so that they outlive it: an accept still
  // pending there holds work of the context its connection was bound for.
  std::vector<std::unique_ptr<asio::io_context>> extra_contexts_;
  asio::io_context ioc_;
  std::vector<asio::io_context*> session_contexts_;
  tcp::acceptor acceptor_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  asio::steady_timer backoff_;
  Handler handler_;
  Options options_;
  const int max_connections_;
  detail_httpserver::WorkerPool pool_;
  std::shared_ptr<detail_httpserver::Registry> registry_;
  std::string address_;
  ctx::Context base_ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_all_;
  std::atomic<uint64_t> accept_failures_{0};

 private:
  // Everything below up to the serve state runs on accept_strand_ only.
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket);
  void CloseAcceptor();
  void EndServing(errs::Error result);
  void CloseSessions(bool only_idle);
  void CloseOldestIdle();
  // Tells every connection's requests, those running and those to come,
  // that the server ends them.
  void MarkRequestsEnded();
  // MarkRequestsEnded, then cancels the requests' contexts.
  void EndRequests();
  // Waits until no request is in flight (true), until `until` or until
  // Close ran.
  bool WaitForRequests(std::chrono::steady_clock::time_point until);

  bool paused_ = false;
  std::chrono::milliseconds backoff_delay_{0};
  size_t next_context_ = 0;

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> extra_work_;
  std::vector<std::thread> io_threads_;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  std::mutex close_mu_;

  std::mutex serve_mu_;
  std::condition_variable serve_cv_;
  bool serve_ended_ = false;
  errs::Error serve_result_;
};

namespace detail_httpserver {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server)
      : stream_(std::move(socket)), buffer_(BufferLimit(server->options_)), server_(server),
        registry_(server->registry_),
        idle_(std::make_shared<std::atomic<bool>>(false)),
        ended_(std::make_shared<std::atomic<bool>>(false)) {}

  ~Session() {
    cancel_session_();
    {
      std::lock_guard lock(registry_->mu);
      registry_->sessions.erase(id_);
      if (registry_->on_release) registry_->on_release();
    }
    // Close waits for the connections it closed to end.
    registry_->cv.notify_all();
  }

  // On the accept strand; the session then lives on the context of its I/O thread.
  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = EndpointText(ep);
      remote_ip_ = IPText(ep);
    }
    // Requests' contexts hang off the connection's, which alone registers
    // with the server's: a request's context is made without a lock that
    // other connections take.
    std::tie(session_ctx_, cancel_session_) = ctx::WithCancel(server_->base_ctx_);
    bool closing;
    {
      std::lock_guard lock(registry_->mu);
      id_ = registry_->next_id++;
      registry_->sessions[id_] = Registry::Entry{weak_from_this(), idle_, ended_};
      if (registry_->ending) ended_->store(true);
      closing = registry_->closing;
    }
    // Accepted while Close was closing the connections it found: this one
    // is closed as they are.
    if (closing) {
      asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->CloseIfIdle(true); });
      return;
    }
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called on the session's executor. Forced, the server closes the
  // connection whatever it is doing: an answer not written by then is
  // reported as ended by the server.
  void CloseIfIdle(bool force) {
    if (!force && !idle_->load()) return;
    if (force) closed_by_server_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

  // On the session's executor.
  Server::ConnectionState State() const {
    Server::ConnectionState state;
    state.read_buffer = buffer_.capacity();
    if (parser_) {
      const Request& r = parser_->request();
      state.parser = r.method.capacity() + r.target.capacity() + r.path.capacity() +
                     r.raw_query.capacity() + r.host.capacity() + r.body.capacity() +
                     r.headers.capacity() * sizeof(Headers::value_type);
      for (const auto& [name, value] : r.headers) state.parser += name.capacity() + value.capacity();
    }
    if (response_) state.response += response_->body.capacity();
    if (res_) state.response += res_->body().capacity();
    state.idle = idle_->load();
    return state;
  }

 private:
  // The connection as the request parser reads it. The parser asks for
  // more bytes only when those it holds unparsed end inside the header
  // block, a chunk line, the line end after a chunk's data or the trailer
  // section (body bytes are taken as they come). A line feed there without
  // a carriage return before it never ends a line for the parser, and a
  // carriage return followed by anything else may be looked at only once
  // the whole header block or trailer section is there: either way the
  // parser would wait for the read timeout, so such a request is refused
  // at once instead. So is a header block whose unparsed bytes alone take
  // it over the limit, before they pile up further.
  struct ParserStream {
    Session* session;
    using executor_type = beast::tcp_stream::executor_type;
    executor_type get_executor() noexcept { return session->stream_.get_executor(); }
    template <class MutableBuffers, class ReadHandler>
    void async_read_some(const MutableBuffers& buffers, ReadHandler&& handler) {
      session->ReadForParser(buffers, std::forward<ReadHandler>(handler));
    }
  };

  template <class MutableBuffers, class ReadHandler>
  void ReadForParser(const MutableBuffers& buffers, ReadHandler&& handler) {
    beast::error_code refused;
    if (std::string_view cause = BareLineEnd(); !cause.empty()) {
      parser_->Refuse(RefusalKind::kMalformed, 400, std::string(cause));
      refused = http::error::bad_line_ending;
    } else if (!parser_->is_header_done() &&
               parser_->framing_bytes() + buffer_.size() >= parser_->max_header()) {
      // Every unparsed byte belongs to the unfinished header block, which
      // needs at least one byte more.
      parser_->Refuse(RefusalKind::kHeadersTooLarge, 431, std::string(kHeadersTooLargeCause));
      refused = http::error::header_limit;
    }
    if (refused) {
      asio::post(stream_.get_executor(),
                 beast::bind_front_handler(std::forward<ReadHandler>(handler), refused, 0));
      return;
    }
    // The session outlives the read: the parser's operation holds it.
    stream_.async_read_some(buffers, [this, h = std::forward<ReadHandler>(handler)](
                                         beast::error_code ec, size_t n) mutable {
      unchecked_ += n;
      std::move(h)(ec, n);
    });
  }

  // Why the unparsed bytes hold a line that is ended wrongly: a line feed
  // without a carriage return before it, or a carriage return followed by
  // anything but a line feed; empty when they don't. Only the bytes read
  // since the last check are looked at, and the one before them: a
  // carriage return that was the last byte then (judged only once the
  // byte after it is there) is judged now. So a request sent a byte at a
  // time costs no more than one sent whole. The parser never consumes a
  // carriage return without the line feed after it.
  std::string_view BareLineEnd() {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    size_t from = pending.size() - std::min(unchecked_, pending.size());
    unchecked_ = 0;
    for (size_t at = pending.find('\n', from); at != std::string_view::npos;
         at = pending.find('\n', at + 1)) {
      if (at == 0 || pending[at - 1] != '\r') return kBareLineFeedCause;
    }
    for (size_t at = pending.find('\r', from == 0 ? 0 : from - 1);
         at != std::string_view::npos && at + 1 < pending.size(); at = pending.find('\r', at + 1)) {
      if (pending[at + 1] != '\n') return kBareCarriageReturnCause;
    }
    return {};
  }

  const Options& options() const { return server_->options_; }

  void WaitForNext() {
    if (server_->Stopping()) return Finish();
    if (buffer_.size() > 0) return ReadHeader();  // pipelined request
    idle_->store(true);
    stream_.expires_after(options().idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->idle_->store(false);
                              if (ec) return self->Finish();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace(options(), buffer_);
    // Bytes of this request that came with an earlier one, or while it was
    // answered, are checked with the first read.
    unchecked_ = buffer_.size();
    start_ = std::chrono::steady_clock::now();
    stream_.expires_at(start_ + options().read_header_timeout);
    http::async_read_header(parser_stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_at(start_ + options().read_timeout);
    if (parser_->expects_continue() && !parser_->is_done()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code wec, size_t) {
                          if (wec) return self->Finish();
                          self->ReadBody();
                        });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    http::async_read(parser_stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->OnBody(ec);
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (parser_ && parser_->refusal()) return Refuse(*parser_->refusal());
    if (ec == http::error::header_limit) {
      return Refuse(Refusal{RefusalKind::kHeadersTooLarge, 431, std::string(kHeadersTooLargeCause)});
    }
    if (ec == http::error::buffer_overflow) return Refuse(OverlongFraming());
    if (ec == http::error::bad_transfer_encoding) {
      return Refuse(Refusal{RefusalKind::kTransferEncoding, 400, "unsupported transfer encoding"});
    }
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe) {
      return Finish();
    }
    Refuse(Refusal{RefusalKind::kMalformed, 400, "malformed request"});
  }

  // The buffer filled up with one unfinished chunk line or trailer section
  // (body bytes never pile up there): past the limit they share with the
  // header block. What is pending starts with the chunk's size, after the
  // line end of the chunk before; a size of zero opens the trailer section.
  Refusal OverlongFraming() const {
    std::string_view pending(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (pending.starts_with("\r\n")) pending.remove_prefix(2);
    std::string_view size = pending.substr(0, pending.find_first_not_of("0123456789abcdefABCDEF"));
    bool trailer = !parser_ || !parser_->is_header_done() ||
                   (!size.empty() && size.find_first_not_of('0') == std::string_view::npos);
    if (trailer) return Refusal{RefusalKind::kHeadersTooLarge, 431, std::string(kHeadersTooLargeCause)};
    return Refusal{RefusalKind::kMalformed, 400, std::string(kExtensionsTooLargeCause)};
  }

  void PrepareRequest(Request& req) {
    req.remote_addr = remote_addr_;
    req.remote_ip = remote_ip_;
    req.markers = options().markers;
    auto [c, cancel] = ctx::WithCancel(session_ctx_);
    req.context = c;
    cancel_request_ = cancel;
    gone_ = std::make_shared<std::atomic<bool>>(false);
    req.client_gone = gone_;
    req.server_closed = ended_;
  }

  // Once a request is parsed (no read is pending), a buffer that grew for
  // it keeps only the bytes it still holds.
  void GiveBackReadBuffer() {
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
    keep_alive_ = parser_->keep_alive();
    auto req = std::make_shared<Request>(std::move(parser_->request()));
    head_ = req->method == "HEAD";
    parser_.reset();
    GiveBackReadBuffer();
    PrepareRequest(*req);
    BeginRequest();
    if (options().run_inline && options().run_inline(*req)) {
      return HandlerDone(Run(*req, nullptr));
    }
    Dispatch(req, nullptr);
    Watch();
  }

  // By value: the refusal may be the parser's own, which is reset here.
  void Refuse(Refusal refusal) {
    keep_alive_ = false;
    refused_ = true;
    auto req = parser_ ? std::make_shared<Request>(std::move(parser_->request()))
                       : std::make_shared<Request>();
    req->body.clear();
    head_ = false;
    parser_.reset();
    GiveBackReadBuffer();
    PrepareRequest(*req);
    BeginRequest();
    Dispatch(req, std::make_shared<Refusal>(std::move(refusal)));
  }

  void BeginRequest() { registry_->active_requests.fetch_add(1); }

  void EndRequest() {
    if (registry_->active_requests.fetch_sub(1) != 1) return;
    std::lock_guard lock(registry_->mu);
    registry_->cv.notify_all();
  }

  Response Run(Request& req, const Refusal* refusal) {
    try {
      if (refusal == nullptr) return server_->handler_(req);
      if (options().refuse) return options().refuse(req, *refusal);
    } catch (const std::exception&) {
      return Response{500, {{"Content-Type", "text/plain; charset=utf-8"}},
                      "500 Internal Server Error"};
    }
    return Response{refusal->status, {{"Content-Type", "text/plain; charset=utf-8"}},
                    fmt::format("{} {}", refusal->status, refusal->cause)};
  }

  void Dispatch(const std::shared_ptr<Request>& req, const std::shared_ptr<Refusal>& refusal) {
    bool posted = server_->pool_.Post([self = shared_from_this(), req, refusal] {
      auto res = std::make_shared<Response>(self->Run(*req, refusal.get()));
      asio::post(self->Executor(), [self, res] { self->HandlerDone(std::move(*res)); });
    });
    if (posted) return;
    // Close has stopped the handler threads: the request never runs.
    EndRequest();
    Finish();
  }

  // While the handler runs, a read notices the client going away (and
  // cancels the request's context); bytes of a pipelined request are kept.
  void Watch() {
    if (buffer_.size() >= 64 * 1024) return;
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->OnWatch(ec, n);
                            });
  }

  void OnWatch(beast::error_code ec, size_t n) {
    watching_ = false;
    if (!ec) {
      buffer_.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      client_gone_ = true;
      gone_->store(true);
      cancel_request_();
    }
    if (response_) return AfterHandler();
    if (!ec) Watch();
  }

  void HandlerDone(Response res) {
    response_ = std::move(res);
    if (watching_) {
      // The pending read ends with operation_aborted (or data) and goes on
      // from there.
      beast::error_code ignored;
      stream_.socket().cancel(ignored);
      return;
    }
    AfterHandler();
  }

  void AfterHandler() {
    // Ends the request's context (and its registration with the server's).
    cancel_request_();
    cancel_request_ = ctx::CancelFunc();
    if (closed_by_server_) {
      // Close closed the connection before the answer came.
      auto on_write_failure = std::move(response_->on_write_failure);
      response_.reset();
      if (on_write_failure) on_write_failure(ServerClosedWrite());
      EndRequest();
      return;
    }
    // A client that went away gets the answer anyway when it only closed
    // its sending side; otherwise the write fails and the connection ends.
    if (client_gone_) keep_alive_ = false;
    Write();
  }

  static errs::Error ServerClosedWrite() {
    return errs::WrapWithMessage(ErrServerClosed(), "write response: the server closed the connection");
  }

  void Write() {
    Response& r = *response_;
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers) res_->insert(k, v);
    bool keep =
        keep_alive_ && !server_->Stopping() && !text::AsciiEqualFold(r.Header("Connection"), "close");
    res_->keep_alive(keep);
    // The answer is dropped below: its body moves into the message.
    if (!head_) res_->body() = std::move(r.body);
    if (head_) {
      res_->content_length(r.body.size());
    } else {
      res_->prepare_payload();
    }
    keep_alive_ = keep;
    on_write_failure_ = std::move(r.on_write_failure);
    response_.reset();
    stream_.expires_after(options().write_timeout);
    if (head_) {
      auto sr = std::make_shared<http::response_serializer<http::string_body>>(*res_);
      sr->split(true);
      http::async_write_header(stream_, *sr,
                               [self = shared_from_this(), sr](beast::error_code ec, size_t) {
                                 self->OnWritten(ec);
                               });
      return;
    }
    http::async_write(stream_, *res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->OnWritten(ec);
    });
  }

  void OnWritten(beast::error_code ec) {
    head_ = false;
    res_.reset();
    auto on_write_failure = std::move(on_write_failure_);
    on_write_failure_ = nullptr;
    if (ec && on_write_failure) {
      std::string message = fmt::format("write response: {}", LowerFirst(ec.message()));
      if (closed_by_server_) {
        on_write_failure(ServerClosedWrite());
      } else if (PeerWentAway(ec)) {
        on_write_failure(errs::WrapWithMessage(ErrClientGone(), std::move(message)));
      } else {
        on_write_failure(errs::New(std::move(message)));
      }
    }
    EndRequest();
    if (!ec && refused_) return Linger();
    if (ec || !keep_alive_) return Finish();
    // What the request's bytes took (they came with pipelined ones, or
    // while it was answered) goes back before the connection waits.
    GiveBackReadBuffer();
    WaitForNext();
  }

  // After refusing a request whose rest is unread: stop sending, then read
  // and drop what the client still sends for a moment, so that closing
  // does not reset the connection before the client read the answer.
  void Linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(1));
    Drain();
  }

  void Drain() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(64 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > (8u << 20)) return self->Finish();
                              self->Drain();
                            });
  }

  void Finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  ParserStream parser_stream_{this};
  beast::flat_buffer buffer_;
  // Bytes read for the parser that the line-end check has not seen.
  size_t unchecked_ = 0;
  std::optional<RequestParser> parser_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<Response> response_;
  // The answer's failure report while it is being written.
  std::function<void(const errs::Error&)> on_write_failure_;
  Server::Impl* server_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<std::atomic<bool>> idle_;
  std::shared_ptr<std::atomic<bool>> ended_;
  ctx::Context session_ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_session_;
  ctx::CancelFunc cancel_request_;
  uint64_t id_ = 0;
  std::string remote_addr_;
  std::string remote_ip_;
  std::chrono::steady_clock::time_point start_;
  size_t drained_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool client_gone_ = false;
  // Close closed the connection (CloseIfIdle forced).
  bool closed_by_server_ = false;
  // The current request's view of client_gone_.
  std::shared_ptr<std::atomic<bool>> gone_;
  bool refused_ = false;
};

}  // namespace detail_httpserver

errs::Status Server::Impl::Bind(std::string_view address) {
  std::string addr(address);
  auto fail = [&](const std::string& op, const boost::system::error_code& ec) {
    return errs::Fail(errs::Newf("listen tcp {}: {}: {}", addr, op,
                                 detail_httpserver::LowerFirst(ec.message())));
  };
  // The I/O threads' contexts, each with its event queue made now: made
  // lazily, a queue could fail to open (no descriptors left) in the middle
  // of accepting a connection.
  const int n = std::max(1, options_.io_threads);
  session_contexts_.push_back(&ioc_);
  try {
    for (int i = 1; i < n; ++i) {
      extra_contexts_.push_back(std::make_unique<asio::io_context>(1));
      asio::steady_timer open_queue(*extra_contexts_.back());
      extra_work_.push_back(asio::make_work_guard(*extra_contexts_.back()));
      session_contexts_.push_back(extra_contexts_.back().get());
    }
  } catch (const boost::system::system_error& e) {
    return fail("start I/O threads", e.code());
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return errs::Fail(errs::Newf("listen tcp {}: address {}: missing port in address", addr, addr));
  }
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) host = "0.0.0.0";
  tcp::resolver resolver(ioc_);
  auto results = resolver.resolve(host, port_text,
                                  tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return errs::Fail(errs::Newf("listen tcp {}: lookup {}: {}", addr, host,
                                 detail_httpserver::LowerFirst(ec ? ec.message() : "no such host")));
  }
  endpoint = results.begin()->endpoint();
  acceptor_.open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor_.bind(endpoint, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return fail("bind", ec);
  }
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  address_ = detail_httpserver::EndpointText(acceptor_.local_endpoint());
  return {};
}

void Server::Impl::Run() {
  {
    std::lock_guard lock(registry_->mu);
    registry_->on_release = [this] {
      // Called with the registry's lock held, from any thread.
      asio::post(accept_strand_, [this] {
        if (paused_ && !stopping_) {
          paused_ = false;
          DoAccept();
        }
      });
    };
  }
  asio::post(accept_strand_, [this] { DoAccept(); });
  for (asio::io_context* context : session_contexts_) {
    io_threads_.emplace_back([context] {
      while (true) {
        try {
          context->run();
          return;
        } catch (const std::exception&) {
          // A handler that throws loses its connection; serving goes on.
        }
      }
    });
  }
}

void Server::Impl::DoAccept() {
  if (stopping_ || !acceptor_.is_open()) return;
  size_t open;
  {
    std::lock_guard lock(registry_->mu);
    open = registry_->sessions.size();
  }
  if (open >= static_cast<size_t>(max_connections_)) {
    // Resumed by the next session that ends.
    paused_ = true;
    CloseOldestIdle();
    return;
  }
  // Connections go to the I/O threads in turn. One thread runs each
  // context, so a connection's handlers never run at the same time.
  asio::io_context* context = session_contexts_[next_context_++ % session_contexts_.size()];
  acceptor_.async_accept(
      context->get_executor(),
      asio::bind_executor(accept_strand_, [this](boost::system::error_code ec, tcp::socket s) {
        OnAccept(ec, std::move(s));
      }));
}

void Server::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    ++accept_failures_;
    if (!detail_httpserver::TransientAcceptError(ec)) {
      EndServing(errs::Newf("accept tcp {}: {}", address_,
                            detail_httpserver::LowerFirst(ec.message())));
      return;
    }
    // Back off instead of spinning on a call that keeps failing.
    backoff_delay_ = backoff_delay_.count() == 0
                         ? std::chrono::milliseconds(5)
                         : std::min(backoff_delay_ * 2, std::chrono::milliseconds(1000));
    backoff_.expires_after(backoff_delay_);
    backoff_.async_wait([this](const boost::system::error_code& wec) {
      if (!wec) DoAccept();
    });
    return;
  }
  backoff_delay_ = std::chrono::milliseconds(0);
  std::make_shared<detail_httpserver::Session>(std::move(socket), this)->Start();
  DoAccept();
}

void Server::Impl::CloseOldestIdle() {
  std::shared_ptr<detail_httpserver::Session> oldest;
  {
    std::lock_guard lock(registry_->mu);
    for (auto& [id, entry] : registry_->sessions) {
      if (entry.idle->load()) {
        oldest = entry.session.lock();
        if (oldest) break;
      }
    }
  }
  if (oldest) asio::post(oldest->Executor(), [oldest] { oldest->CloseIfIdle(false); });
}

void Server::Impl::CloseAcceptor() {
  asio::post(accept_strand_, [this] {
    boost::system::error_code ec;
    acceptor_.close(ec);
    backoff_.cancel();
  });
}

void Server::Impl::StopAccepting() {
  // Held throughout, so that Close cannot stop the threads that run the
  // close posted here.
  std::lock_guard lock(close_mu_);
  if (closed_) return;  // Close closed it
  auto close = [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    backoff_.cancel();
  };
  // The listener's own thread runs nothing else meanwhile: close at once.
  if (ioc_.get_executor().running_in_this_thread()) return close();
  std::promise<void> closed;
  asio::post(accept_strand_, [&] {
    close();
    closed.set_value();
  });
  closed.get_future().wait();
}

void Server::Impl::EndServing(errs::Error result) {
  {
    std::lock_guard lock(serve_mu_);
    if (serve_ended_) return;
    serve_ended_ = true;
    serve_result_ = std::move(result);
  }
  serve_cv_.notify_all();
}

errs::Error Server::Impl::Wait(const ctx::Context& c) {
  std::unique_lock lock(serve_mu_);
  if (!c.WaitUntil(lock, serve_cv_, std::nullopt, [this] { return serve_ended_; })) {
    return c.Err();
  }
  return serve_result_;
}

void Server::Impl::CloseSessions(bool only_idle) {
  std::vector<std::shared_ptr<detail_httpserver::Session>> live;
  {
    std::lock_guard lock(registry_->mu);
    // A connection registered after this look closes itself (Session::Start).
    if (!only_idle) registry_->closing = true;
    for (auto& [id, entry] : registry_->sessions) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->Executor(), [s, only_idle] { s->CloseIfIdle(!only_idle); });
  }
}

void Server::Impl::MarkRequestsEnded() {
  std::lock_guard lock(registry_->mu);
  registry_->ending = true;
  for (auto& [id, entry] : registry_->sessions) entry.ended->store(true);
}

void Server::Impl::EndRequests() {
  MarkRequestsEnded();
  cancel_all_();
}

bool Server::Impl::WaitForRequests(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(registry_->mu);
  return registry_->cv.wait_until(lock, until, [this] {
    return registry_->active_requests.load() == 0 || registry_->closed;
  }) && !registry_->closed;
}

errs::Status Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + grace;
  stopping_ = true;
  EndServing(ErrServerClosed());
  CloseAcceptor();
  CloseSessions(/*only_idle=*/true);
  // Requests run until shortly before the deadline; those still running
  // then are ended, and their answers (Connection: close) written until it.
  const bool drained = WaitForRequests(deadline - std::min(grace / 2, detail_httpserver::kEndingTime));
  if (!drained) {
    EndRequests();
    WaitForRequests(deadline);
  }
  Close();
  if (!drained) return errs::Fail(ctx::DeadlineExceeded());
  return {};
}

void Server::Impl::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    closed_ = true;
  }
  stopping_ = true;
  EndServing(ErrServerClosed());
  CloseAcceptor();
  // Every connection is closed before the running handlers see their
  // contexts cancelled (and are expected to return): the close is queued on
  // each connection's thread ahead of an answer returned on the
  // cancellation, so such an answer always finds its connection closed.
  MarkRequestsEnded();
  CloseSessions(/*only_idle=*/false);
  cancel_all_();
  pool_.Join();
  // The answers of the handlers are handed to their connections, which
  // report them as not written (the server closed them) and end.
  {
    std::unique_lock lock(registry_->mu);
    registry_->cv.wait_for(lock, detail_httpserver::kCloseDrain,
                           [this] { return registry_->sessions.empty(); });
    registry_->on_release = nullptr;
  }
  work_.reset();
  ioc_.stop();
  for (auto& guard : extra_work_) guard.reset();
  for (auto& context : extra_contexts_) context->stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  // No thread runs the contexts now: the listening socket is closed here in
  // case the close posted above never ran, so its port is free on return.
  {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  // A Shutdown running on another thread stops waiting for requests whose
  // answers will never be written now.
  {
    std::lock_guard lock(registry_->mu);
    registry_->closed = true;
  }
  registry_->cv.notify_all();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_) impl_->Close();
}

errs::Result<std::unique_ptr<Server>> Server::Listen(std::string_view address, Handler handler,
                                                     Options options) {
  auto impl = std::make_unique<Impl>(std::move(handler), std::move(options));
  if (auto st = impl->Bind(address); !st) return errs::Fail(st.error());
  impl->Run();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::Address() const { return impl_->address_; }

errs::Status Server::Shutdown(std::chrono::milliseconds grace) { return impl_->Shutdown(grace); }

void Server::Close() { impl_->Close(); }

void Server::StopAccepting() { impl_->StopAccepting(); }

errs::Error Server::Wait(const ctx::Context& c) { return impl_->Wait(c); }

int Server::NativeListenerHandle() { return impl_->acceptor_.native_handle(); }

uint64_t Server::AcceptFailures() const { return impl_->accept_failures_.load(); }

std::vector<Server::ConnectionState> Server::Connections() {
  std::vector<std::shared_ptr<detail_httpserver::Session>> live;
  {
    std::lock_guard lock(impl_->registry_->mu);
    for (auto& [id, entry] : impl_->registry_->sessions) {
      if (auto s = entry.session.lock()) live.push_back(std::move(s));
    }
  }
  std::vector<std::future<ConnectionState>> states;
  for (auto& s : live) {
    auto promise = std::make_shared<std::promise<ConnectionState>>();
    states.push_back(promise->get_future());
    asio::post(s->Executor(), [s, promise] { promise->set_value(s->State()); });
  }
  std::vector<ConnectionState> out;
  for (auto& f : states) out.push_back(f.get());
  return out;
}

}  // namespace httpserver
