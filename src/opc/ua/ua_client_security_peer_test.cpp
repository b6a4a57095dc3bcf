// The client's secured channels, PKI and user identities against a real server on loopback
// (tools/opcua-peer with every policy and mode).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "testing/captured_log.h"
#include "testing/loopback_listener.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

namespace fs = std::filesystem;
using testing::RecordingListener;
using testing::TestSettings;
using testing::ValueOfNode;

constexpr const char* kPlant = "urn:zorvik:test:plant";
constexpr const char* kPassword = "Tank-Farm 7";

// Forwards one connection at a time between the client and the server; once armed, flips one
// byte in the middle of the next MSG chunk the server sends.
class TamperRelay {
 public:
  explicit TamperRelay(std::uint16_t serverPort) : m_serverPort(serverPort) {
    m_listener = test::ListenOnLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~TamperRelay() {
    m_stop = true;
    m_thread.join();
    close(m_listener);
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
  void Arm() { m_armed = true; }
  bool Flipped() const { return m_flipped; }

 private:
  void Run() {
    while (!m_stop) {
      pollfd entry{m_listener, POLLIN, 0};
      if (poll(&entry, 1, 50) <= 0) continue;
      const int client = accept(m_listener, nullptr, nullptr);
      if (client < 0) continue;
      const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(m_serverPort);
      if (connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) Relay(client, server);
      close(server);
      close(client);
    }
  }

  void Relay(int client, int server) {
    std::vector<std::uint8_t> fromServer;
    while (!m_stop) {
      pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(entries, 2, 50) <= 0) continue;
      std::uint8_t buffer[65536];
      if (entries[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
        if (got <= 0 || send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
      }
      if (entries[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t got = recv(server, buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        fromServer.insert(fromServer.end(), buffer, buffer + got);
        // Whole frames only, so that the byte flipped lies inside a chunk's signed part.
        std::size_t used = 0;
        while (fromServer.size() - used >= 8) {
          const std::size_t size = GetLittleEndian(fromServer.data() + used + 4, 4);
          if (fromServer.size() - used < size) break;
          if (m_armed && !m_flipped && std::equal(fromServer.begin() + used, fromServer.begin() + used + 3, "MSG")) {
            fromServer[used + size / 2] ^= 0x01;
            m_flipped = true;
          }
          used += size;
        }
        if (send(client, fromServer.data(), used, MSG_NOSIGNAL) != static_cast<ssize_t>(used)) return;
        fromServer.erase(fromServer.begin(), fromServer.begin() + static_cast<std::ptrdiff_t>(used));
      }
    }
  }

  const std::uint16_t m_serverPort;
  std::uint16_t m_port = 0;
  int m_listener = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_flipped{false};
  std::thread m_thread;
};

class UaClientSecurityPeerConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestPeer::Available()) return;
    s_peer = std::make_unique<testing::TestPeer>(std::string(ZORVIK_TESTDATA_DIR) + "/peer_space_secured.json");
    if (!s_peer->Start()) s_peer.reset();
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  void SetUp() override {
    if (!testing::TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
    ASSERT_TRUE(s_peer) << "the OPC UA peer did not start";
    char folder[] = "/tmp/zorvik-ua-security-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
  }
  void TearDown() override {
    if (!m_folder.empty()) fs::remove_all(m_folder);
  }

  UaClientSettings Secured(const std::string& policy, MessageSecurityMode mode, const std::string& url = "") {
    UaClientSettings settings = TestSettings(url.empty() ? s_peer->Url() : url);
    settings.security.policy = policy;
    settings.security.mode = mode;
    settings.security.pkiFolder = m_folder / "pki";
    settings.security.trustOnFirstUse = true;
    return settings;
  }

  static NodeId Node(UaClient& client, const std::string& id) {
    NodeId node;
    EXPECT_EQ(client.ResolveNodeId("nsu=" + std::string(kPlant) + ";s=" + id, node), kGood) << id;
    return node;
  }

  static inline std::unique_ptr<testing::TestPeer> s_peer;
  fs::path m_folder;
};

TEST_F(UaClientSecurityPeerConcurrencyTest, EachPolicyAndModeReadsWritesSubscribesAndRenewsItsToken) {
  struct Case {
    const char* policy;
    MessageSecurityMode mode;
  };
  const Case cases[] = {
      {"Basic256Sha256", MessageSecurityMode::Sign},
      {"Basic256Sha256", MessageSecurityMode::SignAndEncrypt},
      {"Aes128_Sha256_RsaOaep", MessageSecurityMode::Sign},
      {"Aes128_Sha256_RsaOaep", MessageSecurityMode::SignAndEncrypt},
      {"Aes256_Sha256_RsaPss", MessageSecurityMode::Sign},
      {"Aes256_Sha256_RsaPss", MessageSecurityMode::SignAndEncrypt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + (c.mode == MessageSecurityMode::Sign ? " Sign" : " SignAndEncrypt"));
    UaClientSettings settings = Secured(c.policy, c.mode);
    settings.channel.requestedLifetimeMs = 1000;
    RecordingListener listener;
    UaClient client(settings, &listener);
    ASSERT_EQ(client.Connect(), kGood);
    const NodeId level = Node(client, "Level");
    WriteValue write;
    write.nodeId = level;
    write.attributeId = kAttributeValue;
    write.value.value = Variant::Scalar(BuiltinType::Double, 17.25);
    std::vector<StatusCode> written;
    ASSERT_EQ(client.Write({write}, written), kGood);
    EXPECT_EQ(written.at(0), kGood);

    SubscriptionSettings subscriptionSettings;
    subscriptionSettings.publishingInterval = 50;
    std::uint32_t subscription = 0;
    ASSERT_EQ(client.CreateSubscription(subscriptionSettings, subscription), kGood);
    MonitoredItemCreateRequest item;
    item.itemToMonitor = ValueOfNode(Node(client, "Counter"));
    item.requestedParameters.clientHandle = 1;
    item.requestedParameters.samplingInterval = 50;
    item.requestedParameters.queueSize = 10;
    std::vector<MonitoredItemCreateResult> created;
    ASSERT_EQ(client.CreateMonitoredItems(subscription, {item}, created), kGood);

    // Reads go on while the token is renewed twice and the subscription publishes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((client.Counters().tokensRenewed < 2 || listener.ChangeCount(1) < 3) &&
           std::chrono::steady_clock::now() < deadline) {
      std::vector<DataValue> values;
      ASSERT_EQ(client.Read({ValueOfNode(level)}, values), kGood);
      ASSERT_EQ(std::get<double>(values.at(0).value->elements.at(0)), 17.25);
    }
    EXPECT_GE(client.Counters().tokensRenewed, 2u);
    EXPECT_GE(listener.ChangeCount(1), 3u);
    EXPECT_TRUE(client.IsConnected());
    client.Disconnect();
  }
}

TEST_F(UaClientSecurityPeerConcurrencyTest, BestAvailableTakesASecuredEndpoint) {
  UaClientSettings settings = Secured("Best", MessageSecurityMode::Invalid);
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  EXPECT_TRUE(log.Contains(u"with SignAndEncrypt")) << Utf16ToUtf8(log.Text());
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AUserNameWithItsPasswordConnectsAndAWrongPasswordIsRefused) {
  struct Case {
    const char* policy;
    MessageSecurityMode mode;
    const char* password;
    StatusCode expected;
  };
  const Case cases[] = {
      {"Basic256Sha256", MessageSecurityMode::SignAndEncrypt, kPassword, kGood},
      {"Aes128_Sha256_RsaOaep", MessageSecurityMode::Sign, kPassword, kGood},
      {"Aes256_Sha256_RsaPss", MessageSecurityMode::SignAndEncrypt, kPassword, kGood},
      {"Basic256Sha256", MessageSecurityMode::SignAndEncrypt, "Tank-Farm 8", kBadUserAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + c.password);
    UaClientSettings settings = Secured(c.policy, c.mode);
    settings.security.userName = "operator";
    settings.security.password = c.password;
    RecordingListener listener;
    test::CapturedLog log;
    UaClient client(settings, &listener);
    EXPECT_EQ(client.Connect(), c.expected);
    EXPECT_EQ(client.IsConnected(), c.expected == kGood);
    if (c.expected != kGood) {
      EXPECT_TRUE(log.Has({u"no connection", u"801F0000"})) << Utf16ToUtf8(log.Text());
    }
    EXPECT_EQ(log.Text().find(Utf8ToUtf16(c.password)), std::u16string::npos);
  }
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AnUnknownServerIsRefusedUntilItsCertificateIsTrusted) {
  UaClientSettings settings = Secured("Basic256Sha256", MessageSecurityMode::SignAndEncrypt);
  settings.security.trustOnFirstUse = false;
  RecordingListener listener;
  {
    UaClient client(settings, &listener);
    EXPECT_EQ(client.Connect(), kBadCertificateUntrusted);
    EXPECT_FALSE(client.IsConnected());
  }
  const fs::path pki = settings.security.pkiFolder;
  std::vector<fs::path> rejected;
  for (const auto& entry : fs::directory_iterator(pki / "rejected")) rejected.push_back(entry.path());
  ASSERT_EQ(rejected.size(), 1u);
  fs::rename(rejected[0], pki / "trusted" / rejected[0].filename());
  UaClient client(settings, &listener);
  EXPECT_EQ(client.Connect(), kGood);
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AServerWithoutTheAskedPolicyIsRefusedWithALogLine) {
  testing::TestPeer unsecured;
  ASSERT_TRUE(unsecured.Start());
  UaClientSettings settings = Secured("Basic256Sha256", MessageSecurityMode::SignAndEncrypt, unsecured.Url());
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  EXPECT_EQ(client.Connect(), kBadSecurityPolicyRejected);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Has({u"offers no endpoint with security policy Basic256Sha256", u"80550000"}))
      << Utf16ToUtf8(log.Text());
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AChunkChangedOnTheWayClosesTheChannelAndGivesNoData) {
  TamperRelay relay(s_peer->Port());
  UaClientSettings settings = Secured("Basic256Sha256", MessageSecurityMode::Sign, relay.Url());
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  const NodeId level = Node(client, "Level");
  relay.Arm();
  std::vector<DataValue> values;
  const StatusCode status = client.Read({ValueOfNode(level)}, values);
  EXPECT_TRUE(relay.Flipped());
  EXPECT_TRUE(status == kBadSecurityChecksFailed) << std::hex << status;
  EXPECT_TRUE(values.empty());
  ASSERT_TRUE(listener.WaitFor([&] { return !listener.statuses.empty() && !listener.statuses.back().first; }));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Has({u"failed its security checks", u"80130000"})) << Utf16ToUtf8(log.Text());
}

}  // namespace
}  // namespace zorvik::opcua
