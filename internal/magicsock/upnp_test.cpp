#include "internal/magicsock/upnp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "internal/magicsock/portmap_testing.h"

namespace qv::magicsock {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using ::testing::HasSubstr;

constexpr uint16_t kMappedPort = 41641;
const net::IPAddr kLoopback = net::IPAddr::MustParse("127.0.0.1");
constexpr Duration kLease = std::chrono::hours(2);
constexpr const char* kIPConn1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

TEST(SSDPTest, SearchIsByteExact) {
  EXPECT_EQ(kSSDPSearch,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
            "1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n");
}

TEST(SSDPTest, HeaderLookup) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nCache-Control: max-age=120\r\n  location :  http://10.0.0.1:5000/d.xml "
      " \r\nLOCATION: http://10.0.0.1/second\r\nX-Colon: a:b:c\r\nno colon here\r\nEmpty:\r\n";
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"location", "http://10.0.0.1:5000/d.xml"},  // first match, trimmed, any case
      {"LOCATION", "http://10.0.0.1:5000/d.xml"},
      {"x-colon", "a:b:c"},
      {"empty", ""},
      {"server", ""},
      {"no colon here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssdpHeader(reply, c.name), c.want) << c.name;
  EXPECT_EQ(ssdpHeader("", "location"), "");
  EXPECT_EQ(ssdpHeader("Location: http://10.0.0.1/", "location"), "http://10.0.0.1/");
}

TEST(UPnPURLTest, OnlyPlainHTTPToLocalIPLiterals) {
  struct Case {
    const char* url;
    bool safe;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", true},
      {"http://10.0.0.1/", true},
      {"http://172.16.0.1/", true},
      {"http://172.31.255.254/", true},
      {"http://172.32.0.1/", false},
      {"http://169.254.1.1/", true},
      {"http://127.0.0.1:1900/", true},
      {"http://[::1]/", true},
      {"http://[fe80::1]:80/", true},
      {"http://[fd00::1]/", true},
      {"HTTP://192.168.1.1/", true},
      {"http://[::ffff:192.168.1.1]/", false},  // an IPv6 address, not a private one
      {"http://[::ffff:127.0.0.1]/", false},
      {"https://192.168.1.1/", false},
      {"ftp://192.168.1.1/", false},
      {"http://user@192.168.1.1/", false},
      {"http://user:pw@192.168.1.1/", false},
      {"http://@192.168.1.1/", false},
      {"http://router.lan/", false},
      {"http://localhost/", false},
      {"http://8.8.8.8/", false},
      {"http://[2001:db8::1]/", false},
      {"http://%31%39%32.168.1.1/", false},
      {"http://0xc0a80101/", false},
      {"http://192.168.001.001/", false},
      {"http:///path", false},
      {"http://", false},
      {"/rootDesc.xml", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeUPnPURL(c.url), c.safe) << c.url;

  EXPECT_EQ(mustURLAddress("http://192.168.1.1:5000/x"), net::IPAddr::MustParse("192.168.1.1"));
  EXPECT_EQ(mustURLAddress("http://[fe80::1]/"), net::IPAddr::MustParse("fe80::1"));
  EXPECT_FALSE(mustURLAddress("http://router.lan/").IsValid());
  EXPECT_FALSE(mustURLAddress("::").IsValid());
}

TEST(UPnPURLTest, DescriptionHostMustBeTheResponderOrTheGateway) {
  auto ip = [](const char* s) { return net::IPAddr::MustParse(s); };
  struct Case {
    const char* host;
    const char* responder;
    const char* gateway;
    bool allowed;
  } cases[] = {
      {"192.168.1.1", "192.168.1.1", "192.168.1.1", true},
      {"192.168.1.2", "192.168.1.2", "192.168.1.1", true},  // another device answering for itself
      {"192.168.1.1", "192.168.1.9", "192.168.1.1", true},  // anyone may point at the gateway
      {"192.168.1.7", "192.168.1.9", "192.168.1.1", false},
      {"10.0.0.1", "::ffff:10.0.0.1", "192.168.1.1", true},
      {"127.0.0.1", "192.168.1.9", "192.168.1.1", false},  // a LAN host naming our loopback
      {"127.0.0.1", "192.168.1.9", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", "192.168.1.1", true},
      {"127.0.0.2", "127.0.0.1", "192.168.1.1", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upnpHostAllowed(ip(c.host), ip(c.responder), ip(c.gateway)), c.allowed)
        << c.host << " from " << c.responder << " gateway " << c.gateway;
  }
}

TEST(UPnPServiceTest, ServiceTypeVersions) {
  struct Case {
    const char* type;
    bool ok;
  } cases[] = {
      {"urn:schemas-upnp-org:service:WANIPConnection:1", true},
      {"urn:schemas-upnp-org:service:WANIPConnection:2", true},
      {"urn:schemas-upnp-org:service:WANPPPConnection:1", true},
      {"urn:schemas-upnp-org:service:WANIPConnection:65535", true},
      {"urn:schemas-upnp-org:service:WANIPConnection:01", true},
      {"urn:schemas-upnp-org:service:WANIPConnection:0", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:+1", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:-1", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:1a", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:a1", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:65536", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:99999999999999999999999", false},
      {"urn:schemas-upnp-org:service:WANIPConnection: 1", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:1 ", false},
      {"urn:schemas-upnp-org:service:WANIPConnection:", false},
      {"urn:schemas-upnp-org:service:WANIPConnection", false},
      {"urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", false},
      {"URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validUPnPServiceType(c.type), c.ok) << c.type;
}

TEST(UPnPServiceTest, DescriptionDecodingAndTheDepthFirstWalk) {
  // Prefixed names and unknown elements do not matter; the root's own name is not checked.
  auto root = decodeUPnPDescription(
      "<?xml version=\"1.0\"?><d:anything xmlns:d=\"urn:x\"><d:device><extra><service>"
      "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType></service>"
      "</extra><d:serviceList><d:service><d:serviceType>A</d:serviceType><d:controlURL>/a"
      "</d:controlURL></d:service></d:serviceList><d:deviceList><d:device><d:serviceList>"
      "<d:service><d:serviceType>B</d:serviceType><d:controlURL><![CDATA[/b]]></d:controlURL>"
      "</d:service></d:serviceList></d:device></d:deviceList></d:device></d:anything>");
  ASSERT_TRUE(root.ok()) << root.error().message();
  ASSERT_EQ(root->Device.Services.size(), 1u);
  EXPECT_EQ(root->Device.Services[0].ServiceType, "A");
  EXPECT_EQ(root->Device.Services[0].ControlURL, "/a");
  ASSERT_EQ(root->Device.Devices.size(), 1u);
  EXPECT_EQ(root->Device.Devices[0].Services[0].ControlURL, "/b");
  // The service outside any serviceList is not one.
  EXPECT_FALSE(findUPnPService(root->Device.Services, root->Device.Devices));

  auto svc = [](const char* type, const char* url) { return upnpService{type, url}; };
  const char* ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  upnpDevice a1{{svc(kIPConn1, "/a1")}, {}};
  upnpDevice a{{svc("urn:schemas-upnp-org:service:WANIPConnection:0", "/a")}, {a1}};
  upnpDevice b{{svc(ppp, "/b")}, {}};
  struct Case {
    const char* name;
    std::vector<upnpService> own;
    std::vector<upnpDevice> nested;
    const char* want;  // control URL, "" for none
  } cases[] = {
      {"own service first", {svc(ppp, "/own")}, {a, b}, "/own"},
      {"nested depth first in order", {svc("urn:x", "/x")}, {a, b}, "/a1"},
      {"second device", {}, {upnpDevice{{}, {}}, b}, "/b"},
      {"none accepted", {svc("urn:x", "/x")}, {upnpDevice{{svc("urn:y", "/y")}, {}}}, ""},
  };
  for (const auto& c : cases) {
    auto got = findUPnPService(c.own, c.nested);
    EXPECT_EQ(got ? got->ControlURL : "", c.want) << c.name;
  }
}

// Nested devices (each one inside a deviceList) n levels below the root device, the last one
// holding the service; filler pads the whole to size bytes when set.
std::string DeepDescription(size_t n, size_t size = 0) {
  std::string open, close;
  for (size_t i = 0; i < n; ++i) {
    open += "<deviceList><device>";
    close += "</device></deviceList>";
  }
  std::string inner =
      open + "<serviceList>" + Service(kIPConn1, "/deep") + "</serviceList>" + close;
  std::string d = Description(inner);
  if (size > d.size())
    d.insert(d.find("<root"), "<!--" + std::string(size - d.size() - 7, 'x') + "-->");
  return d;
}

TEST(UPnPServiceTest, HostileDescriptionsFailCleanly) {
  // Shallow nesting is found; nesting past the bound is not looked at, however deep.
  auto shallow = decodeUPnPDescription(DeepDescription(3));
  ASSERT_TRUE(shallow.ok());
  EXPECT_TRUE(findUPnPService(shallow->Device.Services, shallow->Device.Devices));
  for (size_t depth : {kUPnPMaxDeviceDepth + 1, size_t{24000}}) {
    std::string d = DeepDescription(depth);
    ASSERT_LE(d.size(), kUPnPMaxBody);
    auto deep = decodeUPnPDescription(d);
    ASSERT_TRUE(deep.ok()) << depth;
    EXPECT_FALSE(findUPnPService(deep->Device.Services, deep->Device.Devices)) << depth;
  }
  // 100 000 levels of any element.
  std::string nest;
  for (int i = 0; i < 100000; ++i) nest += "<a>";
  for (int i = 0; i < 100000; ++i) nest += "</a>";
  ASSERT_LE(nest.size(), kUPnPMaxBody);
  auto unrelated = decodeUPnPDescription(Description(nest));
  ASSERT_TRUE(unrelated.ok()) << unrelated.error().message();
  EXPECT_FALSE(findUPnPService(unrelated->Device.Services, unrelated->Device.Devices));
  EXPECT_TRUE(extractUPnPAddress(nest).error().Is(ErrUPnPAddressMissing()));

  std::string doctype = "<!DOCTYPE r [";
  for (int i = 0; i < 50000; ++i) doctype += "<!ELEMENT ";
  const std::string malformed[] = {
      "",
      "not xml at all",
      "<root><device></root>",
      "<root><device>",
      "<?xml version=\"1.0\"?><root><device><serviceList></device></root>",
      doctype,
  };
  for (const auto& m : malformed) {
    auto r = decodeUPnPDescription(m);
    EXPECT_FALSE(r.ok()) << m.substr(0, 60);
    EXPECT_FALSE(extractUPnPAddress(m).ok());
  }
  // Entities a DTD declares are never expanded.
  auto entities = decodeUPnPDescription(
      "<!DOCTYPE r [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><r><device><serviceList>"
      "<service><serviceType>&b;</serviceType></service></serviceList></device></r>");
  ASSERT_TRUE(entities.ok()) << entities.error().message();
  ASSERT_EQ(entities->Device.Services.size(), 1u);
  EXPECT_EQ(entities->Device.Services[0].ServiceType, "&b;");
}

TEST(UPnPSOAPTest, BodiesAreByteExact) {
  EXPECT_EQ(upnpSOAPBody(kIPConn1, "GetExternalIPAddress", ""),
            "<?xml version=\"1.0\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
            "</u:GetExternalIPAddress></s:Body></s:Envelope>");
  EXPECT_EQ(
      upnpAddPortMappingArguments(kMappedPort, net::IPAddr::MustParse("192.168.1.23"), kLease),
      "<NewRemoteHost></NewRemoteHost><NewExternalPort>41641</NewExternalPort><NewProtocol>"
      "UDP</NewProtocol><NewInternalPort>41641</NewInternalPort><NewInternalClient>192.168."
      "1.23</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>"
      "Quorvalen</NewPortMappingDescription><NewLeaseDuration>7200</NewLeaseDuration>");
}

TEST(UPnPSOAPTest, ExternalAddressExtraction) {
  auto wrap = [](const std::string& inner) {
    return "<s:Envelope xmlns:s=\"s\"><s:Body><u:R xmlns:u=\"u\">" + inner +
           "</u:R></s:Body></s:Envelope>";
  };
  struct Case {
    const char* name;
    std::string body;
    const char* want;  // "" for "UPnP external address missing"
  } cases[] = {
      {"plain", wrap("<NewExternalIPAddress>198.51.100.7</NewExternalIPAddress>"), "198.51.100.7"},
      {"prefixed and padded",
       wrap("<m:NewExternalIPAddress xmlns:m=\"m\">\n 198.51.100.7\t"
            "</m:NewExternalIPAddress>"),
       "198.51.100.7"},
      {"4in6", wrap("<NewExternalIPAddress>::ffff:198.51.100.7</NewExternalIPAddress>"),
       "198.51.100.7"},
      {"IPv6", wrap("<NewExternalIPAddress>2001:db8::5</NewExternalIPAddress>"), "2001:db8::5"},
      {"empty", wrap("<NewExternalIPAddress></NewExternalIPAddress>"), ""},
      {"unspecified", wrap("<NewExternalIPAddress>0.0.0.0</NewExternalIPAddress>"), ""},
      {"unspecified as 4in6", wrap("<NewExternalIPAddress>::ffff:0.0.0.0</NewExternalIPAddress>"),
       ""},
      {"a name", wrap("<NewExternalIPAddress>gateway.lan</NewExternalIPAddress>"), ""},
      {"first unusable, second used",
       wrap("<NewExternalIPAddress>0.0.0.0</NewExternalIPAddress><NewExternalIPAddress>"
            "203.0.113.9</NewExternalIPAddress>"),
       "203.0.113.9"},
      {"missing", wrap("<NewOther>198.51.100.7</NewOther>"), ""},
      {"complete before a syntax error",
       "<r><NewExternalIPAddress>198.51.100.7</NewExternalIPAddress><broken", "198.51.100.7"},
      {"cut short inside", "<r><NewExternalIPAddress>198.51.100.7", ""},
      {"not xml", "198.51.100.7", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    auto a = extractUPnPAddress(c.body);
    if (*c.want) {
      ASSERT_TRUE(a.ok()) << c.name << ": " << a.error().message();
      EXPECT_EQ(a->String(), c.want) << c.name;
    } else {
      ASSERT_FALSE(a.ok()) << c.name;
      EXPECT_EQ(a.error().message(), "UPnP external address missing") << c.name;
    }
  }
}

TEST(UPnPBodyTest, StatusFirstThenAtMostOneMebibyte) {
  FakeIGD igd;
  igd.Serve("/exact", {200, std::string(kUPnPMaxBody, 'a')});
  igd.Serve("/over", {200, std::string(kUPnPMaxBody + 1, 'a')});
  igd.Serve("/fault", {500, std::string(2 * kUPnPMaxBody, 'f')});
  igd.Serve("/empty", {204, ""});
  struct Case {
    const char* path;
    const char* error;  // nullptr: success
    size_t size;
  } cases[] = {
      {"/exact", nullptr, kUPnPMaxBody},
      {"/over", "UPnP response too large", 0},
      {"/fault", "UPnP HTTP status 500", 0},
      {"/missing", "UPnP HTTP status 404", 0},
      {"/empty", nullptr, 0},
  };
  for (const auto& c : cases) {
    http::Client client(http::ClientOptions{.timeout = kUPnPRequestTimeout});
    http::Request req;
    req.url = igd.Base() + c.path;
    auto body = readUPnPBody(Background(), client, req);
    if (c.error == nullptr) {
      ASSERT_TRUE(body.ok()) << c.path << ": " << body.error().message();
      EXPECT_EQ(body->size(), c.size) << c.path;
    } else {
      ASSERT_FALSE(body.ok()) << c.path;
      EXPECT_EQ(body.error().message(), c.error) << c.path;
    }
  }
}

// A device at the fixture: description at /rootDesc.xml, control at /ctl/IPConn.
struct Device {
  FakeIGD igd;
  std::string url;
  Device() : url(igd.Base() + "/rootDesc.xml") {
    igd.Serve("/rootDesc.xml", {200, IGDDescription()});
    igd.Control("/ctl/IPConn", "198.51.100.7");
  }
  Result<PortMapping> Map() {
    return mapUPnPLocation(Background(), url, kLoopback, kMappedPort, kLease);
  }
};

TEST(UPnPLocationTest, MapsThroughTheNestedServiceWithTheExactSOAPRequests) {
  Device dev;
  auto m = dev.Map();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(*m, (PortMapping{net::AddrPort::MustParse("198.51.100.7:41641"), kLoopback, kMappedPort,
                             "upnp", kLease}));
  auto reqs = dev.igd.requests();
  ASSERT_EQ(dev.igd.paths(), (std::vector<std::string>{"GET /rootDesc.xml", "POST /ctl/IPConn",
                                                       "POST /ctl/IPConn"}));
  struct Want {
    const char* action;
    std::string args;
  } want[] = {
      {"GetExternalIPAddress", ""},
      {"AddPortMapping", upnpAddPortMappingArguments(kMappedPort, kLoopback, kLease)},
  };
  for (size_t i = 0; i < 2; ++i) {
    const auto& r = reqs[i + 1];
    EXPECT_EQ(r.body, upnpSOAPBody(kIPConn1, want[i].action, want[i].args));
    EXPECT_EQ(r.header.Get("Content-Type"), "text/xml; charset=\"utf-8\"");
    // The name exactly as it went out.
    std::vector<std::pair<std::string, std::string>> soap;
    for (const auto& f : r.header.fields()) {
      if (EqualFoldASCII(f.first, "soapaction")) soap.push_back(f);
    }
    EXPECT_EQ(soap, (std::vector<std::pair<std::string, std::string>>{
                        {"Soapaction", StrCat("\"", kIPConn1, "#", want[i].action, "\"")}}));
  }
  EXPECT_THAT(reqs[2].body, HasSubstr("<NewInternalClient>127.0.0.1</NewInternalClient>"));
  EXPECT_THAT(reqs[2].body, HasSubstr("<NewLeaseDuration>7200</NewLeaseDuration>"));
}

TEST(UPnPLocationTest, EachRefusalEndsTheDevice) {
  struct Case {
    const char* name;
    std::function<void(Device&)> setup;
    const char* error;               // exact text, or
    const char* error_part;          // a part of it (transport errors)
    std::vector<std::string> paths;  // requests the device got
  };
  const std::string desc_only = "GET /rootDesc.xml";
  std::vector<Case> cases = {
      {"redirects on the same host are followed",
       [](Device& d) {
         d.url = d.igd.Base() + "/r1";
         d.igd.Serve("/r1", {302, "", "/r2"});
         d.igd.Serve("/r2", {301, "", d.igd.Base() + "/rootDesc.xml"});
       },
       nullptr,
       nullptr,
       {"GET /r1", "GET /r2", desc_only, "POST /ctl/IPConn", "POST /ctl/IPConn"}},
      {"a third redirect",
       [](Device& d) {
         d.url = d.igd.Base() + "/r1";
         d.igd.Serve("/r1", {302, "", "/r2"});
         d.igd.Serve("/r2", {302, "", "/r3"});
         d.igd.Serve("/r3", {302, "", "/rootDesc.xml"});
       },
       nullptr,
       "unsafe UPnP redirect",
       {"GET /r1", "GET /r2", "GET /r3"}},
      {"a redirect to a public host",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {302, "", "http://8.8.8.8/rootDesc.xml"});
       },
       nullptr,
       "unsafe UPnP redirect",
       {desc_only}},
      {"a redirect to another private host",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {307, "", "http://192.168.1.1/rootDesc.xml"});
       },
       nullptr,
       "unsafe UPnP redirect",
       {desc_only}},
      {"a redirect to https",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {302, "", "https://127.0.0.1:1/rootDesc.xml"});
       },
       nullptr,
       "unsafe UPnP redirect",
       {desc_only}},
      {"description status",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {403, "no"});
       },
       "UPnP HTTP status 403",
       nullptr,
       {desc_only}},
      {"description too large",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, DeepDescription(1, kUPnPMaxBody + 1)});
       },
       "UPnP response too large",
       nullptr,
       {desc_only}},
      {"description malformed",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, "<root><device>"});
       },
       nullptr,
       "XML syntax error",
       {desc_only}},
      {"description nested past the bound",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, DeepDescription(24000)});
       },
       "WANIPConnection/WANPPPConnection service missing",
       nullptr,
       {desc_only}},
      {"service version 0",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml",
                     {200, IGDDescription("/ctl/IPConn",
                                          "urn:schemas-upnp-org:service:WANIPConnection:0")});
       },
       "WANIPConnection/WANPPPConnection service missing",
       nullptr,
       {desc_only}},
      {"control URL on a public host",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, IGDDescription("http://203.0.113.5/ctl")});
       },
       "unsafe UPnP control URL",
       nullptr,
       {desc_only}},
      {"control URL on another private host",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, IGDDescription("http://192.168.1.1:5000/ctl")});
       },
       "unsafe UPnP control URL",
       nullptr,
       {desc_only}},
      {"control URL unparsable",
       [](Device& d) {
         d.igd.Serve("/rootDesc.xml", {200, IGDDescription("http://[::1/x")});
       },
       "unsafe UPnP control URL",
       nullptr,
       {desc_only}},
      {"no external address",
       [](Device& d) { d.igd.Control("/ctl/IPConn", ""); },
       "UPnP external address missing",
       nullptr,
       {desc_only, "POST /ctl/IPConn"}},
      {"external address 0.0.0.0",
       [](Device& d) { d.igd.Control("/ctl/IPConn", "0.0.0.0"); },
       "UPnP external address missing",
       nullptr,
       {desc_only, "POST /ctl/IPConn"}},
      {"SOAP fault on AddPortMapping",
       [](Device& d) { d.igd.Control("/ctl/IPConn", "198.51.100.7", 500); },
       "UPnP HTTP status 500",
       nullptr,
       {desc_only, "POST /ctl/IPConn", "POST /ctl/IPConn"}},
  };
  for (auto& c : cases) {
    Device dev;
    c.setup(dev);
    auto m = dev.Map();
    if (c.error == nullptr && c.error_part == nullptr) {
      EXPECT_TRUE(m.ok()) << c.name << ": " << m.error().message();
    } else if (c.error != nullptr) {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_EQ(m.error().message(), c.error) << c.name;
    } else {
      ASSERT_FALSE(m.ok()) << c.name;
      EXPECT_THAT(m.error().message(), HasSubstr(c.error_part)) << c.name;
    }
    EXPECT_EQ(dev.igd.paths(), c.paths) << c.name;
  }
}

TEST(UPnPLocationTest, ControlURLOnTheSameHostAndAnotherPort) {
  Device dev;
  FakeIGD other;  // same host (127.0.0.1), its own port
  other.Control("/ctl", "198.51.100.8");
  dev.igd.Serve("/rootDesc.xml", {200, IGDDescription(other.Base() + "/ctl")});
  auto m = dev.Map();
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->External.String(), "198.51.100.8:41641");
  EXPECT_EQ(other.paths(), (std::vector<std::string>{"POST /ctl", "POST /ctl"}));
}

TEST(UPnPDiscoveryTest, KeepsSafeDistinctLocationsOfTheirResponder) {
  FakeIGD a, b;
  const std::string la = a.Base() + "/a.xml", lb = b.Base() + "/b.xml";
  SSDPResponder ssdp({
      "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n",  // no location
      SSDPReply("http://router.lan:5000/x.xml"), SSDPReply("http://8.8.8.8:5000/x.xml"),
      SSDPReply("https://127.0.0.1:5000/x.xml"),
      SSDPReply("http://admin:admin@127.0.0.1:5000/x.xml"),
      SSDPReply("http://127.0.0.2:5000/x.xml"),  // loopback, but not the responder
      SSDPReply("http://192.168.1.5:5000/x.xml"), SSDPReply(la), SSDPReply(la),
      "HTTP/1.1 200 OK\r\nlocation:" + lb + "  \r\n\r\n",
      SSDPReply("http://10.9.9.9:80/gw.xml"),  // the gateway itself
  });
  UPnPScope scope{.gateway = net::IPAddr::MustParse("10.9.9.9"), .ssdp_target = ssdp.Addr()};
  auto ctx = WithTimeout(Background(), milliseconds(400));
  auto urls = discoverUPnP(ctx.ctx, kLoopback, scope);
  ASSERT_TRUE(urls.ok()) << urls.error().message();
  EXPECT_EQ(*urls, (std::vector<std::string>{la, lb, "http://10.9.9.9:80/gw.xml"}));
  EXPECT_EQ(ssdp.searches(), std::vector<std::string>{std::string(kSSDPSearch)});
}

TEST(UPnPDiscoveryTest, StopsAtEightAndReportsNone) {
  std::vector<std::string> replies;
  for (int i = 0; i < 10; ++i)
    replies.push_back(SSDPReply(StrCat("http://127.0.0.1:", 1000 + i, "/")));
  SSDPResponder many(replies);
  auto start = steady_clock::now();
  auto urls =
      discoverUPnP(Background(), kLoopback, {.gateway = kLoopback, .ssdp_target = many.Addr()});
  ASSERT_TRUE(urls.ok());
  EXPECT_EQ(urls->size(), kSSDPMaxLocations);
  EXPECT_EQ(urls->back(), "http://127.0.0.1:1007/");
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));

  SSDPResponder useless({SSDPReply("http://8.8.8.8/")});
  auto none = discoverUPnP(WithTimeout(Background(), milliseconds(200)).ctx, kLoopback,
                           {.gateway = kLoopback, .ssdp_target = useless.Addr()});
  EXPECT_EQ(none.error().message(), "magicsock: no UPnP IGD discovered");
}

TEST(UPnPDiscoveryTest, WaitsTheFullSearchTime) {
  SSDPResponder ssdp({SSDPReply("http://127.0.0.1:1/")});
  auto start = steady_clock::now();
  auto urls =
      discoverUPnP(Background(), kLoopback, {.gateway = kLoopback, .ssdp_target = ssdp.Addr()});
  auto took = steady_clock::now() - start;
  ASSERT_TRUE(urls.ok());
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(1800));
}

TEST(MapUPnPTest, TriesEachDeviceAndWrapsTheLastError) {
  Device faulty, good;
  faulty.igd.Control("/ctl/IPConn", "198.51.100.7", 500);
  UPnPScope scope{.gateway = kLoopback, .ssdp_target = {}};
  {
    SSDPResponder ssdp({SSDPReply(faulty.url), SSDPReply(good.url)});
    scope.ssdp_target = ssdp.Addr();
    auto m = mapUPnP(Background(), kLoopback, kMappedPort, kLease, scope);
    ASSERT_TRUE(m.ok()) << m.error().message();
    EXPECT_EQ(m->Protocol, "upnp");
    EXPECT_EQ(faulty.igd.paths().size(), 3u);
  }
  {
    SSDPResponder ssdp({SSDPReply(faulty.url)});
    scope.ssdp_target = ssdp.Addr();
    auto m = mapUPnP(Background(), kLoopback, kMappedPort, kLease, scope);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "magicsock: UPnP mapping: UPnP HTTP status 500");
  }
}

}  // namespace
}  // namespace qv::magicsock
