#include "menubar-app/core/store.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace qv::app {

namespace {

// Integral values up to this magnitude are written out in full; larger ones in exponent form.
constexpr double kLargestPlain = 0x1p53;
// Below 10^kSmallestPlainExponent the exponent form is used.
constexpr int kSmallestPlainExponent = -4;

// Besides letters and digits, what the platform leaves as it is in a query item: the unreserved
// marks and the query's own punctuation, less "&" and "=", which would split the item, and "+",
// which the daemon reads as a space.
constexpr std::string_view kKeptInQuery = "-._~!$'()*,;:@/?";

bool keptInQuery(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && kKeptInQuery.find(static_cast<char>(c)) != std::string_view::npos;
}

void appendEncoded(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (keptInQuery(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

}  // namespace

std::string doubleDescription(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";

  // The shortest digits that read back as v (the closest of them), as "d.ddde±XX".
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits(1, sci[0]);
  if (e > 1) digits.append(sci.substr(2, e - 2));
  std::string_view exp_text = sci.substr(e + 1);
  const bool exp_negative = exp_text[0] == '-';
  exp_text.remove_prefix(1);
  int exp = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  if (exp_negative) exp = -exp;

  std::string out = v < 0 ? "-" : "";
  const int count = static_cast<int>(digits.size());
  if (exp < kSmallestPlainExponent || std::fabs(v) > kLargestPlain) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (exp + 1 < count) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out += '.';
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    out += digits;
    out.append(static_cast<size_t>(exp + 1 - count), '0');
    out += ".0";
  }
  return out;
}

std::string percentEncodedQuery(const std::vector<QueryItem>& items) {
  std::string out;
  for (const QueryItem& item : items) {
    if (!out.empty()) out += '&';
    appendEncoded(out, item.name);
    out += '=';
    appendEncoded(out, item.value);
  }
  return out;
}

std::shared_ptr<Store> Store::create(AppEnv& env, std::string base) {
  auto store = std::make_shared<Store>(Tag{}, env, std::move(base));
  store->start();
  return store;
}

Store::Store(Tag, AppEnv& env, std::string base) : env_(env), base_(std::move(base)) {}

Store::~Store() {
  if (timer_) timer_->cancel();
}

void Store::start() {
  std::weak_ptr<Store> weak = weak_from_this();
  if (env_.makeLocationManager) {
    locationReporter_ =
        std::make_unique<SystemLocationReporter>(env_.makeLocationManager(), [weak](Coordinate c) {
          if (auto self = weak.lock()) self->reportSystemLocation(c);
        });
    locationReporter_->start();
  }
  // The first poll holds the store until it ends.
  env_.executor.post([self = shared_from_this()] { self->refresh(); });
  // Ticks never wait for an earlier poll: polls overlap and the last to end wins.
  timer_ = env_.executor.repeatEvery(kPollInterval, [weak] {
    if (auto self = weak.lock()) self->poll(false, {});
  });
}

std::string Store::url(std::string_view path, const std::vector<QueryItem>& query) const {
  std::string u = base_;
  u += path;
  if (!query.empty()) {
    u += '?';
    u += percentEncodedQuery(query);
  }
  return u;
}

void Store::refresh(std::function<void()> done) { poll(true, std::move(done)); }

void Store::poll(bool hold, std::function<void()> done) {
  HttpRequest req;
  req.method = "GET";
  req.url = url("/localapi/status", {});
  std::shared_ptr<Store> strong = hold ? shared_from_this() : nullptr;
  std::weak_ptr<Store> weak = weak_from_this();
  env_.http.send(std::move(req), [strong = std::move(strong), weak,
                                  done = std::move(done)](Result<HttpResponse> answer) {
    if (auto self = weak.lock()) self->applyPoll(answer);
    if (done) done();
  });
}

void Store::applyPoll(const Result<HttpResponse>& answer) {
  // Refused, timed out, not exactly 200, or a body that is not a status: the daemon is
  // unreachable as far as the panel goes, and the last status stays on show.
  if (!answer.ok() || answer->status != 200) {
    reachable.set(false);
    return;
  }
  Result<MeshStatus> decoded = decodeMeshStatus(answer->body);
  if (!decoded.ok()) {
    reachable.set(false);
    return;
  }
  status.set(std::move(decoded).value());
  reachable.set(true);
}

void Store::mutate(std::string path, std::vector<QueryItem> query) {
  HttpRequest req;
  req.method = "POST";
  req.url = url(path, query);
  req.timeout = kRequestTimeout;
  env_.executor.post([self = shared_from_this(), req = std::move(req)]() mutable {
    self->env_.http.send(std::move(req), [self](Result<HttpResponse> answer) {
      if (answer.ok() && answer->status >= 200 && answer->status <= 299) {
        self->refresh([self] { self->requestedExit.set(std::nullopt); });
        return;
      }
      self->reachable.set(false);
      self->requestedExit.set(std::nullopt);
    });
  });
}

void Store::reportSystemLocation(Coordinate coordinate) {
  HttpRequest req;
  req.method = "POST";
  req.url =
      url("/localapi/location/system", {{"latitude", doubleDescription(coordinate.latitude)},
                                        {"longitude", doubleDescription(coordinate.longitude)}});
  req.timeout = kRequestTimeout;
  env_.executor.post([self = shared_from_this(), req = std::move(req)]() mutable {
    self->env_.http.send(std::move(req), [self](Result<HttpResponse>) {});
  });
}

}  // namespace qv::app
