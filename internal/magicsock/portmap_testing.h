// Test helpers for port mapping: a loopback gateway that answers PCP and NAT-PMP as scripted,
// an SSDP responder, and a UPnP device (description and control URL) on an HTTP server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/magicsock/fake_udp_peer.h"
#include "internal/magicsock/natpmp.h"
#include "internal/magicsock/pcp.h"
#include "platform/base/mutex.h"
#include "platform/http/server.h"
#include "platform/net/tcp.h"

namespace qv::magicsock {

// Answers to a PCP MAP request, NAT-PMP requests, and the test's record of what came in.
class FakeGateway {
 public:
  using Answer = std::function<std::optional<Bytes>(ByteView request)>;
  struct Seen {
    Bytes request;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeGateway(Answer answer, const char* addr = "127.0.0.1:0")
      : answer_(std::move(answer)),
        peer_(
            [this](net::UDPConn& c, ByteView msg, const net::AddrPort& from) {
              {
                qv::MutexLock lock(mu_);
                seen_.push_back({Bytes(msg.begin(), msg.end()), std::chrono::steady_clock::now()});
              }
              if (auto reply = answer_(msg)) (void)c.WriteTo(Background(), *reply, from);
            },
            addr) {}

  uint16_t Port() const { return peer_.Addr().Port(); }
  std::vector<Seen> seen() const {
    qv::MutexLock lock(mu_);
    return seen_;
  }
  // Requests seen whose first byte (the version) is v: 2 for PCP, 0 for NAT-PMP.
  size_t Count(uint8_t v) const {
    qv::MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += !s.request.empty() && s.request[0] == v;
    return n;
  }

 private:
  Answer answer_;
  mutable qv::Mutex mu_;
  std::vector<Seen> seen_;
  FakeUDPPeer peer_;  // last: its thread stops before the rest goes away
};

inline void Put16(Bytes& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void Put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A successful MAP response to req granting external:port for lifetime seconds.
inline Bytes PCPGrant(ByteView req, const net::AddrPort& external, uint32_t lifetime = 7200) {
  Bytes b(60, 0);
  b[0] = 2;
  b[1] = 0x81;
  Put32(b, 4, lifetime);
  std::copy(req.begin() + 24, req.begin() + 36, b.begin() + 24);  // nonce
  b[36] = 17;
  std::copy(req.begin() + 40, req.begin() + 42, b.begin() + 40);  // internal port
  Put16(b, 42, external.Port());
  auto a = putPCPAddress(external.Addr());
  std::copy(a.begin(), a.end(), b.begin() + 44);
  return b;
}

// NAT-PMP answers: the public address, and a grant of the requested port as external_port.
inline Bytes NATPMPAddressReply(const net::IPAddr& pub, uint16_t result = 0) {
  Bytes b(12, 0);
  b[1] = 0x80;
  Put16(b, 2, result);
  auto a = pub.As4();
  std::copy(a.begin(), a.end(), b.begin() + 8);
  return b;
}
inline Bytes NATPMPMapReply(ByteView req, uint16_t external_port, uint32_t lifetime = 7200) {
  Bytes b(16, 0);
  b[1] = 0x81;
  std::copy(req.begin() + 4, req.begin() + 6, b.begin() + 8);
  Put16(b, 10, external_port);
  Put32(b, 12, lifetime);
  return b;
}

// A NAT-PMP gateway at public granting every port as itself plus offset; PCP ignored.
inline FakeGateway::Answer NATPMPOnly(const net::IPAddr& pub, uint16_t offset = 0) {
  return [pub, offset](ByteView req) -> std::optional<Bytes> {
    if (req.size() == 2 && req[0] == 0 && req[1] == 0) return NATPMPAddressReply(pub);
    if (req.size() == 12 && req[0] == 0 && req[1] == 1) {
      uint16_t port = static_cast<uint16_t>(req[4] << 8 | req[5]);
      return NATPMPMapReply(req, static_cast<uint16_t>(port + offset));
    }
    return std::nullopt;
  };
}

// Answers every search with the given replies, in order; records the searches.
class SSDPResponder {
 public:
  explicit SSDPResponder(std::vector<std::string> replies, const char* addr = "127.0.0.1:0")
      : replies_(std::move(replies)),
        peer_(
            [this](net::UDPConn& c, ByteView msg, const net::AddrPort& from) {
              {
                qv::MutexLock lock(mu_);
                searches_.emplace_back(AsText(msg));
              }
              for (const auto& r : replies_) (void)c.WriteTo(Background(), AsBytes(r), from);
            },
            addr) {}

  net::AddrPort Addr() const { return peer_.Addr(); }
  std::vector<std::string> searches() const {
    qv::MutexLock lock(mu_);
    return searches_;
  }

 private:
  std::vector<std::string> replies_;
  mutable qv::Mutex mu_;
  std::vector<std::string> searches_;
  FakeUDPPeer peer_;
};

inline std::string SSDPReply(const std::string& location) {
  return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
         "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
         location + "\r\nSERVER: test/1.0 UPnP/1.1\r\n\r\n";
}

// A device description: one root device holding the given inner XML.
inline std::string Description(const std::string& device_inner) {
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
         "<specVersion><major>1</major><minor>0</minor></specVersion><device>" +
         device_inner + "</device></root>";
}
inline std::string Service(const std::string& type, const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><serviceId>id</serviceId><controlURL>" +
         control + "</controlURL></service>";
}
// The usual gateway layout: the service two devices down.
inline std::string IGDDescription(
    const std::string& control = "/ctl/IPConn",
    const std::string& type = "urn:schemas-upnp-org:service:WANIPConnection:1") {
  return Description(
      "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
      "<serviceList>" +
      Service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/ctl/L3F") +
      "</serviceList><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>" +
      Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl/CmnIfCfg") +
      "</serviceList><deviceList><device>"
      "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>"
      "<serviceList>" +
      Service(type, control) + "</serviceList></device></deviceList></device></deviceList>");
}

inline std::string ExternalIPReply(const std::string& addr) {
  return "<?xml version=\"1.0\"?><s:Envelope "
         "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
         "<u:GetExternalIPAddressResponse "
         "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewExternalIPAddress>" +
         addr + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// An HTTP server on 127.0.0.1 answering by path; records every request it got.
class FakeIGD {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    std::string location{};  // sent as Location when set
  };
  using Route = std::function<Reply(const http::Request& r)>;

  FakeIGD() {
    listener_ = std::move(net::ListenTCP("127.0.0.1:0").value());
    server_ = std::make_unique<http::Server>(
        http::ServerOptions{.handler = [this](http::ResponseWriter& w, const http::Request& r) {
          Route route;
          {
            qv::MutexLock lock(mu_);
            requests_.push_back(r);
            auto it = routes_.find(r.path);
            if (it != routes_.end()) route = it->second;
          }
          Reply reply = route ? route(r) : Reply{404, "not found"};
          if (!reply.location.empty()) w.header().Set("Location", reply.location);
          w.WriteHeader(reply.status);
          (void)w.Write(reply.body);
        }});
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~FakeIGD() {
    server_->Close();
    thread_.join();
  }

  void Handle(const std::string& path, Route route) {
    qv::MutexLock lock(mu_);
    routes_[path] = std::move(route);
  }
  void Serve(const std::string& path, Reply reply) {
    Handle(path, [reply](const http::Request&) { return reply; });
  }
  // Answers SOAP posts at path: GetExternalIPAddress with external, AddPortMapping with
  // add_status.
  void Control(const std::string& path, const std::string& external, int add_status = 200) {
    Handle(path, [external, add_status](const http::Request& r) {
      if (r.body.find("u:GetExternalIPAddress") != std::string::npos) {
        return Reply{200, ExternalIPReply(external)};
      }
      if (r.body.find("u:AddPortMapping") != std::string::npos) {
        return Reply{add_status, add_status == 200 ? "<ok/>" : "<s:Fault/>"};
      }
      return Reply{500, "unknown action"};
    });
  }

  std::string Base() const { return "http://" + listener_->Addr(); }
  uint16_t Port() const { return net::AddrPort::MustParse(listener_->Addr()).Port(); }
  std::vector<http::Request> requests() const {
    qv::MutexLock lock(mu_);
    return requests_;
  }
  std::vector<std::string> paths() const {
    qv::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.method + " " + r.path);
    return out;
  }

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, Route> routes_;
  std::vector<http::Request> requests_;
  std::unique_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace qv::magicsock
