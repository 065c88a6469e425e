// Boost.Beast/Asio stay inside this one translation unit.
#include "internal/httpserver/httpserver.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <condition_variable>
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
    if (text::EqualFold(key, name)) return value;
  }
  return "";
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return true;
  }
  return false;
}

void Response::SetHeader(std::string name, std::string value) {
  for (auto& [key, v] : headers) {
    if (text::EqualFold(key, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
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

class Session;

}  // namespace detail_httpserver

class Server::Impl {
 public:
  Impl(Handler handler, Options options)
      : acceptor_(ioc_),
        handlers_(static_cast<size_t>(std::max(1, options.handler_threads))),
        handler_(std::move(handler)),
        options_(std::move(options)),
        work_(asio::make_work_guard(ioc_)) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    base_ctx_ = c;
    cancel_all_ = cancel;
  }
  ~Impl() { Close(); }

  errs::Status Bind(std::string_view address);
  void Run();
  void DoAccept();
  errs::Status Shutdown(std::chrono::milliseconds grace);
  void Close();

  // Session bookkeeping.
  uint64_t AddSession(const std::shared_ptr<detail_httpserver::Session>& s);
  void RemoveSession(uint64_t id);
  void RequestStarted() {
    std::lock_guard lock(mu_);
    ++active_requests_;
  }
  void RequestDone() {
    std::lock_guard lock(mu_);
    --active_requests_;
    cv_.notify_all();
  }
  bool Stopping() const { return stopping_.load(); }

  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::thread_pool handlers_;
  Handler handler_;
  Options options_;
  std::string address_;
  ctx::Context base_ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_all_;

 private:
  void CloseSessions(bool only_idle);

  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> io_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, std::weak_ptr<detail_httpserver::Session>> sessions_;
  uint64_t next_session_ = 1;
  int active_requests_ = 0;
  std::atomic<bool> stopping_{false};
  bool closed_ = false;
  std::mutex close_mu_;
};

namespace detail_httpserver {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server)
      : stream_(std::move(socket)), server_(server) {}

  void Start() {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      remote_addr_ = EndpointText(ep);
      remote_ip_ = IPText(ep);
    }
    id_ = server_->AddSession(shared_from_this());
    asio::dispatch(stream_.get_executor(),
                   [self = shared_from_this()] { self->ReadHeader(); });
  }

  // Called on the session's executor.
  void CloseIfIdle(bool force) {
    if (busy_ && !force) return;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  asio::any_io_executor Executor() { return stream_.get_executor(); }

 private:
  void WaitForNext() {
    if (server_->Stopping()) return Finish();
    if (buffer_.size() > 0) return ReadHeader();  // pipelined request
    stream_.expires_after(server_->options_.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->Finish();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_->options_.max_header_bytes));
    parser_->body_limit(server_->options_.max_body_bytes);
    start_ = std::chrono::steady_clock::now();
    stream_.expires_at(start_ + server_->options_.read_header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              self->OnHeader(ec);
                            });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_at(start_ + server_->options_.read_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec2, size_t) {
                       self->OnBody(ec2);
                     });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return WriteError(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return WriteError(413, "413 Request Entity Too Large");
    if (ec == beast::error::timeout || ec == http::error::end_of_stream ||
        ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::bad_descriptor) {
      return Finish();
    }
    WriteError(400, "400 Bad Request");
  }

  void OnBody(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    stream_.expires_never();
    auto msg = parser_->release();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->raw_query = req->target.substr(q + 1);
    for (const auto& field : msg) {
      req->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    req->host = HeaderValue(req->headers, "Host");
    req->body = std::move(msg.body());
    req->remote_addr = remote_addr_;
    req->remote_ip = remote_ip_;
    req->markers = server_->options_.markers;
    req->context = server_->base_ctx_;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == http::verb::head;
    busy_ = true;
    server_->RequestStarted();
    asio::post(server_->handlers_, [self = shared_from_this(), req] {
      Response res;
      try {
        res = self->server_->handler_(*req);
      } catch (const std::exception&) {
        res = Response{500, {{"Content-Type", "text/plain; charset=utf-8"}},
                       "500 Internal Server Error"};
      }
      auto shared_res = std::make_shared<Response>(std::move(res));
      asio::post(self->Executor(), [self, shared_res] { self->Write(*shared_res, true); });
    });
  }

  void WriteError(int status, std::string body) {
    keep_alive_ = false;
    busy_ = true;
    server_->RequestStarted();
    Write(Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)},
          false);
  }

  void Write(const Response& r, bool from_handler) {
    (void)from_handler;
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(r.status));
    for (const auto& [k, v] : r.headers) res_->insert(k, v);
    bool keep = keep_alive_ && !server_->Stopping() &&
                !text::EqualFold(r.Header("Connection"), "close");
    res_->keep_alive(keep);
    res_->body() = head_ ? std::string() : r.body;
    if (head_) {
      res_->content_length(r.body.size());
    } else {
      res_->prepare_payload();
    }
    keep_alive_ = keep;
    stream_.expires_after(server_->options_.write_timeout);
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
    busy_ = false;
    head_ = false;
    server_->RequestDone();
    if (ec || !keep_alive_) return Finish();
    WaitForNext();
  }

  void Finish() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
    server_->RemoveSession(id_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> res_;
  Server::Impl* server_;
  uint64_t id_ = 0;
  std::string remote_addr_;
  std::string remote_ip_;
  std::chrono::steady_clock::time_point start_;
  bool busy_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
};

}  // namespace detail_httpserver

uint64_t Server::Impl::AddSession(const std::shared_ptr<detail_httpserver::Session>& s) {
  std::lock_guard lock(mu_);
  uint64_t id = next_session_++;
  sessions_[id] = s;
  return id;
}

void Server::Impl::RemoveSession(uint64_t id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

errs::Status Server::Impl::Bind(std::string_view address) {
  std::string addr(address);
  auto fail = [&](const std::string& op, const boost::system::error_code& ec) {
    return errs::Fail(errs::Newf("listen tcp {}: {}: {}", addr, op,
                                 detail_httpserver::LowerFirst(ec.message())));
  };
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
  DoAccept();
  int n = std::max(1, options_.io_threads);
  for (int i = 0; i < n; ++i) {
    io_threads_.emplace_back([this] {
      // Beast throws from inside a read when one header field is over 64 KiB;
      // that connection is dropped (its operation is abandoned) and the
      // server keeps running.
      while (true) {
        try {
          ioc_.run();
          return;
        } catch (const std::exception&) {
        }
      }
    });
  }
}

void Server::Impl::DoAccept() {
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, tcp::socket s) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    } else if (!stopping_) {
      std::make_shared<detail_httpserver::Session>(std::move(s), this)->Start();
    }
    if (!stopping_ && acceptor_.is_open()) DoAccept();
  });
}

void Server::Impl::CloseSessions(bool only_idle) {
  std::vector<std::shared_ptr<detail_httpserver::Session>> live;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) {
    asio::post(s->Executor(), [s, only_idle] { s->CloseIfIdle(!only_idle); });
  }
}

errs::Status Server::Impl::Shutdown(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return {};
  }
  stopping_ = true;
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
  CloseSessions(/*only_idle=*/true);
  bool drained;
  {
    std::unique_lock lock(mu_);
    drained = cv_.wait_for(lock, grace, [this] { return active_requests_ == 0; });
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
  asio::post(ioc_, [this] {
    beast::error_code ec;
    acceptor_.close(ec);
  });
  // Running handlers see their context cancelled and are expected to return.
  cancel_all_();
  CloseSessions(/*only_idle=*/false);
  handlers_.join();
  work_.reset();
  ioc_.stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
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

}  // namespace httpserver
