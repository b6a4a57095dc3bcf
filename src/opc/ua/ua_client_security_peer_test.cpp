// The client's secured channels, PKI and user identities against a real server on loopback
// (tools/opcua-peer with every policy and mode).
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "opc/ua/ua_client.h"
#include "opc/ua/ua_client_test_support.h"
#include "opc/ua/ua_test_peer.h"
#include "platform/opcua/ua_chunk_security.h"
#include "testing/captured_log.h"
#include "testing/loopback_listener.h"
#include "util/byte_buffer_hex.h"
#include "util/little_endian.h"
#include "util/wide_text.h"

namespace zorvik::opcua {
namespace {

namespace fs = std::filesystem;
using testing::RecordingListener;
using testing::TestSettings;
using testing::ValueOfNode;
using testing::kPlantNamespace;

// Connects the client to a peer server over loopback and checks both secured exchanges that
// succeed and ones whose bytes are changed on the way. Where a test interferes, the client gets a
// TamperRelay's URL, and the relay passes the server's frames to a change such as
// FlipAByteOfAMessage, RewriteEndpoints or NonceShortener. A relay changes nothing until it is
// armed, and at most one frame in its life. The fixture starts one peer for the whole suite, while
// every test has its own temporary folder for the client's PKI, so certificates trusted in one
// test are unknown in the next.
constexpr const char* kPassword = "Tank-Farm 7";
// The server's count of its sessions (ServerDiagnosticsSummary).
constexpr std::uint32_t kCurrentSessionCountId = 2277;

// Forwards one connection at a time between the client and the server; once armed, hands
// each whole frame the server sends to its change until the change says it changed one.
class TamperRelay {
 public:
  using Change = std::function<bool(std::vector<std::uint8_t>& frame)>;

  // The listener is opened first, which fills in m_port, and the thread starts last. Url() is
  // therefore valid as soon as the constructor returns, and Run() sees no member half set up.
  TamperRelay(std::uint16_t serverPort, Change change) : m_serverPort(serverPort), m_change(std::move(change)) {
    m_listener = test::ListenOnLoopback(m_port);
    m_thread = std::thread([this] { Run(); });
  }
  // Joins before closing the listener, because Run() still polls that socket until it sees m_stop.
  // Both loops poll for at most 50 ms at a time, so the flag is noticed soon.
  ~TamperRelay() {
    m_stop = true;
    m_thread.join();
    close(m_listener);
  }
  std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(m_port); }
  // When this is called decides what gets changed: before Connect() the discovery and handshake
  // frames are candidates, after it only later traffic is.
  void Arm() { m_armed = true; }
  // Tests check this beside the client's error, so that a refusal for some other reason does not
  // pass for a detected change.
  bool Changed() const { return m_changed; }
  // Ends the connection it relays, as a broken network would.
  void Drop() { m_drop = true; }
  // Connections that one side or the other ended.
  int Ended() const { return m_ended; }

 private:
  // Accepts a client, opens a matching connection to the server and stays in Relay() until that
  // pair ends. A further client waits in the listen queue meanwhile, and a reconnecting client is
  // picked up by the next pass.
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
      // Connections cut because the relay itself is being destroyed are not counted.
      if (!m_stop) ++m_ended;
    }
  }

  // Copies bytes both ways until a side closes, a send fails, or Drop() or the destructor asks for
  // the end. It closes nothing itself: Run() closes both sockets after the return, so both sides
  // see the connection end.
  void Relay(int client, int server) {
    // Bytes from the server that do not yet make up a whole frame; they stay here between passes.
    std::vector<std::uint8_t> fromServer;
    while (!m_stop) {
      // The exchange takes the request back as it is read, so one Drop() ends one connection and
      // the client's next one is left alone.
      if (m_drop.exchange(false)) return;
      pollfd entries[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(entries, 2, 50) <= 0) continue;
      std::uint8_t buffer[65536];
      // POLLHUP counts as readable too: recv() then returns 0 or an error, which ends the loop.
      if (entries[0].revents & (POLLIN | POLLHUP)) {
        const ssize_t got = recv(client, buffer, sizeof(buffer), 0);
        // The client's bytes go on unchanged and without being split into frames. MSG_NOSIGNAL
        // turns a write to a closed socket into an error return; otherwise SIGPIPE could end the
        // test process.
        if (got <= 0 || send(server, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
      }
      if (entries[1].revents & (POLLIN | POLLHUP)) {
        const ssize_t got = recv(server, buffer, sizeof(buffer), 0);
        if (got <= 0) return;
        fromServer.insert(fromServer.end(), buffer, buffer + got);
        // Whole frames only, so that a change sees a chunk's signed part.
        std::vector<std::uint8_t> toClient;
        std::size_t used = 0;
        // The first 8 bytes of a frame hold its type and, at offset 4, its whole size with the
        // header included. With 150 bytes waiting and a first frame of 100, that frame is
        // forwarded, used becomes 100, and the other 50 wait for the rest of their frame.
        while (fromServer.size() - used >= 8) {
          const std::size_t size = GetLittleEndian(fromServer.data() + used + 4, 4);
          if (fromServer.size() - used < size) break;
          std::vector<std::uint8_t> frame(fromServer.begin() + static_cast<std::ptrdiff_t>(used),
                                          fromServer.begin() + static_cast<std::ptrdiff_t>(used + size));
          // The order of the tests matters: the change is not called before arming or after it has
          // once succeeded. A change that returns false is offered the next frame.
          if (m_armed && !m_changed && m_change(frame)) m_changed = true;
          // Appends the frame as the change left it, which may be longer or shorter than what
          // arrived, while used moves on by the size received.
          toClient.insert(toClient.end(), frame.begin(), frame.end());
          used += size;
        }
        // If no frame is complete yet, this sends zero bytes, gets 0 back and the loop goes on.
        if (send(client, toClient.data(), toClient.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(toClient.size())) {
          return;
        }
        fromServer.erase(fromServer.begin(), fromServer.begin() + static_cast<std::ptrdiff_t>(used));
      }
    }
  }

  const std::uint16_t m_serverPort;
  const Change m_change;
  std::uint16_t m_port = 0;
  int m_listener = -1;
  // The flags and the counter are atomic because the test's thread and the relay's thread both use
  // them.
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_armed{false};
  std::atomic<bool> m_changed{false};
  std::atomic<bool> m_drop{false};
  std::atomic<int> m_ended{0};
  std::thread m_thread;
};

// Compares the three letters of the message type; the chunk type in the fourth byte is ignored.
// The kind must have at least three characters.
bool IsFrameOf(const std::vector<std::uint8_t>& frame, const char* kind) {
  return frame.size() >= 3 && std::equal(frame.begin(), frame.begin() + 3, kind);
}

// Flips one byte in the middle of a MSG chunk: inside its signed part.
bool FlipAByteOfAMessage(std::vector<std::uint8_t>& frame) {
  if (!IsFrameOf(frame, "MSG")) return false;
  // The length stays as it was, so the frame is still cut correctly from the stream and it is left
  // to the signature to show the change. In a frame of 100 bytes this is the byte at offset 50.
  frame[frame.size() / 2] ^= 0x01;
  return true;
}

// Hands the endpoints of the server's unsecured GetEndpoints answer to `change`, as a man in
// the middle would change them to move the client to a weaker endpoint; true when it changed
// the answer.
TamperRelay::Change RewriteEndpoints(std::function<void(std::vector<EndpointDescription>&)> change) {
  // Decodes the body, lets the change edit the list, and encodes it again behind the old header
  // fields. A None channel has no signature, so nothing else in the frame has to be made to match.
  return [change = std::move(change)](std::vector<std::uint8_t>& frame) {
    // A MSG chunk of a None channel: header, channel id, token id, sequence number, request id.
    constexpr std::size_t kBodyAt = kMessageHeaderSize + 16;
    if (!IsFrameOf(frame, "MSG") || frame.size() <= kBodyAt) return false;
    GetEndpointsResponse response;
    // Anything that does not decode as a GetEndpoints answer goes through untouched, and the relay
    // tries again with the next frame.
    if (DecodeServiceMessage(std::span(frame).subspan(kBodyAt), response) != kGood) return false;
    const std::vector<EndpointDescription> before = response.endpoints;
    change(response.endpoints);
    // An edit without effect counts as no change, so Changed() stays false and the test fails
    // rather than passing on an unaltered answer.
    if (response.endpoints == before) return false;
    StatusCode status = kGood;
    const std::vector<std::uint8_t> body = EncodeServiceMessage(response, status);
    if (status != kGood) return false;
    frame.resize(kBodyAt);
    frame.insert(frame.end(), body.begin(), body.end());
    // The new body may differ in length, and the size in the header must follow it, or the client
    // would cut the stream at the wrong place.
    PutLittleEndian(frame.data() + 4, frame.size(), 4);
    return true;
  };
}

// Takes the SignAndEncrypt endpoints out of the answer, to move the client to Sign.
void DropEncryptedEndpoints(std::vector<EndpointDescription>& endpoints) {
  std::erase_if(endpoints, [](const EndpointDescription& endpoint) {
    return endpoint.securityMode == MessageSecurityMode::SignAndEncrypt;
  });
}

// The secured endpoint that "Best" takes: the first of the highest security level.
EndpointDescription& BestOf(std::vector<EndpointDescription>& endpoints) {
  // The list must have at least one entry, since the result is dereferenced.
  auto best = endpoints.begin();
  for (auto at = endpoints.begin(); at != endpoints.end(); ++at) {
    // Strictly greater keeps the first of equals: levels 3, 7, 7 give the second entry.
    if (at->securityLevel > best->securityLevel) best = at;
  }
  return *best;
}

// Gives an empty key when the file cannot be opened or holds no readable PEM key. The stream is
// closed on return either way.
PKey ReadPrivateKey(const fs::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> stream(std::fopen(file.c_str(), "r"), &std::fclose);
  return PKey(stream ? PEM_read_PrivateKey(stream.get(), nullptr, nullptr, nullptr) : nullptr);
}

// A file that cannot be opened gives empty bytes, not an error.
Bytes ReadFileBytes(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

// Takes one byte off the server nonce of the server's OpenSecureChannel answer and signs and
// encrypts the answer again, so that the nonce is all that is wrong with it. It can, since the
// test holds both private keys.
class NonceShortener {
 public:
  // Only the paths are kept here. The test builds this object before its client, while the PKI
  // folder is still missing, so the client's certificate and key are read when a frame arrives.
  NonceShortener(fs::path clientPki, fs::path serverKeyFile, MessageSecurityMode mode)
      : m_clientPki(std::move(clientPki)), m_serverKeyFile(std::move(serverKeyFile)), m_mode(mode) {}

  // Opens the answer with the client's key, shortens the nonce, and seals it again with the
  // server's key. Whenever a step fails it returns false before the frame is replaced, so the
  // relay forwards what the server sent.
  bool operator()(std::vector<std::uint8_t>& frame) {
    if (!IsFrameOf(frame, "OPN")) return false;
    // The 4 bytes after the message header are the channel id; the asymmetric security header
    // starts behind them.
    constexpr std::size_t kAsymmetricHeaderAt = kMessageHeaderSize + 4;
    UaDecoder decoder{std::span(frame).subspan(kAsymmetricHeaderAt)};
    AsymmetricSecurityHeader header;
    UaRead(decoder, header);
    const UaSecurityPolicy* policy = FindSecurityPolicy(header.securityPolicyUri.value_or(""));
    // An answer without a sender certificate, or with a policy that is not known, cannot be opened
    // and sealed again, so it is passed on.
    if (!decoder.Ok() || policy == nullptr || !header.senderCertificate.bytes) return false;
    const Bytes serverCertificate(header.senderCertificate.bytes->begin(), header.senderCertificate.bytes->end());
    const Bytes clientCertificate = ReadFileBytes(m_clientPki / "own" / "client_cert.der");
    const PKey clientKey = ReadPrivateKey(m_clientPki / "own" / "private" / "client_key.pem");
    const PKey serverKey = ReadPrivateKey(m_serverKeyFile);

    // Own certificate and key come first and the other side's certificate last: here the client's,
    // with the server as peer. For asServer below the roles are swapped.
    const ChunkSecurity asClient(*policy, m_mode, clientCertificate, clientKey.get(), serverCertificate);
    std::vector<std::uint8_t> plain;
    if (asClient.Unprotect(frame, plain, UaLimits{}) != kGood) return false;
    // The decoder started at the asymmetric header, so its position is that header's length. The
    // sequence number follows, then the request id, 4 bytes each, which is why the body starts 8
    // bytes further on.
    const std::size_t sequenceAt = kAsymmetricHeaderAt + decoder.Position();
    OpenSecureChannelResponse response;
    if (DecodeServiceMessage(std::span(plain).subspan(sequenceAt + 8), response) != kGood ||
        !response.serverNonce.bytes || response.serverNonce.bytes->empty()) {
      return false;
    }
    // Copied before the last byte goes, so that the test can search the log for the whole secret.
    m_nonce = *response.serverNonce.bytes;
    response.serverNonce.bytes->pop_back();

    const ChunkSecurity asServer(*policy, m_mode, serverCertificate, serverKey.get(), clientCertificate);
    SecureMessage message;
    message.kind = MessageKind::OpenChannel;
    // The channel id, request id and sequence number are all taken from the server's own answer,
    // so that the client can match the new one to its request and finds nothing out of order.
    message.secureChannelId = static_cast<std::uint32_t>(GetLittleEndian(plain.data() + kMessageHeaderSize, 4));
    message.asymmetricHeader = asServer.Header();
    message.requestId = static_cast<std::uint32_t>(GetLittleEndian(plain.data() + sequenceAt + 4, 4));
    StatusCode status = kGood;
    message.body = EncodeServiceMessage(response, status);
    std::uint32_t sequence = static_cast<std::uint32_t>(GetLittleEndian(plain.data() + sequenceAt, 4));
    std::vector<std::vector<std::uint8_t>> chunks;
    // The relay swaps one frame for one frame, so an answer that would need several chunks is
    // given up.
    if (status != kGood || SplitIntoChunks(message, ChunkLimits{}, sequence, chunks, &asServer) != kGood ||
        chunks.size() != 1) {
      return false;
    }
    frame = std::move(chunks[0]);
    return true;
  }

  // The nonce the server sent, whole.
  std::span<const std::uint8_t> Nonce() const {
    // A view into this object, empty until an answer was changed. The test asks for it after
    // Changed() has turned true, when the relay's thread has finished writing it.
    return {reinterpret_cast<const std::uint8_t*>(m_nonce.data()), m_nonce.size()};
  }

 private:
  const fs::path m_clientPki;
  const fs::path m_serverKeyFile;
  const MessageSecurityMode m_mode;
  std::string m_nonce;
};

// Holds the peer shared by the suite and a PKI folder per test, with helpers to build secured
// settings and to exercise a connected client.
class UaClientSecurityPeerConcurrencyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::TestPeer::Available()) return;
    s_peer = std::make_unique<testing::TestPeer>(std::string(ZORVIK_TESTDATA_DIR) + "/peer_space_secured.json");
    // A peer that fails to start is dropped, so s_peer being null tells SetUp() that there is
    // nothing to connect to.
    if (!s_peer->Start()) s_peer.reset();
  }
  static void TearDownTestSuite() { s_peer.reset(); }

  void SetUp() override {
    // A missing peer program skips the test; one that is there but did not start fails it.
    if (!testing::TestPeer::Available()) GTEST_SKIP() << testing::kPeerMissing;
    ASSERT_TRUE(s_peer) << "the OPC UA peer did not start";
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/zorvik-ua-security-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
  }
  void TearDown() override {
    // TearDown also runs after SetUp was skipped or failed, when there is no folder to remove.
    if (!m_folder.empty()) fs::remove_all(m_folder);
  }

  // An empty URL means straight to the shared peer. Trust on first use is on because the PKI
  // folder starts out empty and the server's certificate would otherwise be refused; a test about
  // trust turns it off again.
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
    // Names the namespace by its URI, so the tests do not depend on the index the server gives it.
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(client.ResolveNodeId("nsu=" + std::string(kPlantNamespace) + ";s=" + id, node), kGood) << id;
    return node;
  }

  // Writes the level, subscribes to the counter and reads the level back until the token was
  // renewed `renewals` times and three data changes arrived.
  static void WriteSubscribeAndRead(UaClient& client, RecordingListener& listener, std::uint64_t renewals) {
    const NodeId level = Node(client, "Level");
    WriteValue write;
    write.nodeId = level;
    write.attributeId = kAttributeValue;
    // 17.25 has an exact binary form, so the reads below can compare it with plain equality.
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
    // The listener files data changes under this handle; ChangeCount(1) below asks for the same
    // one.
    item.requestedParameters.clientHandle = 1;
    item.requestedParameters.samplingInterval = 50;
    item.requestedParameters.queueSize = 10;
    std::vector<MonitoredItemCreateResult> created;
    ASSERT_EQ(client.CreateMonitoredItems(subscription, {item}, created), kGood);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Goes on until both goals are met or the time is up. With renewals at 0 the first condition
    // is false from the start, and only the three data changes are awaited.
    while ((client.Counters().tokensRenewed < renewals || listener.ChangeCount(1) < 3) &&
           std::chrono::steady_clock::now() < deadline) {
      std::vector<DataValue> values;
      // Reading without a pause makes it likely that some reads fall around a token renewal; each
      // must still succeed and give back the value written.
      ASSERT_EQ(client.Read({ValueOfNode(level)}, values), kGood);
      ASSERT_EQ(std::get<double>(values.at(0).value->elements.at(0)), 17.25);
    }
    // The loop may also have ended at its deadline, so the goals are checked again here.
    EXPECT_GE(client.Counters().tokensRenewed, renewals);
    EXPECT_GE(listener.ChangeCount(1), 3u);
    EXPECT_TRUE(client.IsConnected());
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
    // A lifetime of one second makes two renewals fit well within the 60 seconds that
    // WriteSubscribeAndRead allows.
    settings.channel.requestedLifetimeMs = 1000;
    // Declared before the client, which keeps a pointer to it, so that it is destroyed after the
    // client.
    RecordingListener listener;
    UaClient client(settings, &listener);
    ASSERT_EQ(client.Connect(), kGood);
    // Reads go on while the token is renewed twice and the subscription publishes.
    WriteSubscribeAndRead(client, listener, 2);
    client.Disconnect();
  }
}

TEST_F(UaClientSecurityPeerConcurrencyTest, BestAvailableTakesASecuredEndpoint) {
  // Best names no fixed policy and Invalid no fixed mode; the choice among the server's endpoints
  // is left to the client.
  UaClientSettings settings = Secured("Best", MessageSecurityMode::Invalid);
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  EXPECT_TRUE(log.Contains(u"with SignAndEncrypt")) << Utf16ToUtf8(log.Text());
}

// The endpoint a secured connection uses is logged when it changes, not with every connect.
TEST_F(UaClientSecurityPeerConcurrencyTest, TheEndpointInUseIsLoggedOncePerChangeNotPerConnect) {
  test::CapturedLog log;
  UaClient client(Secured("Best", MessageSecurityMode::Invalid), nullptr);
  for (int connect = 0; connect < 3; ++connect) {
    ASSERT_EQ(client.Connect(), kGood) << connect << Utf16ToUtf8(log.Text());
    client.Disconnect();
  }
  // Three connects to the same endpoint must leave a single Info line; a second would mean that an
  // unchanged endpoint was announced again.
  EXPECT_EQ(log.Count(u" uses ", LogLevel::Info), 1u) << Utf16ToUtf8(log.Text());
  EXPECT_EQ(log.Count(u" uses ", LogLevel::Debug), 3u) << Utf16ToUtf8(log.Text());
}

TEST_F(UaClientSecurityPeerConcurrencyTest, ADiscoveryAnswerStrippedOfItsStrongerEndpointsIsRefusedAsADowngrade) {
  TamperRelay relay(s_peer->Port(), RewriteEndpoints(DropEncryptedEndpoints));
  // Armed before Connect(), because the discovery answer to be changed arrives during it.
  relay.Arm();
  UaClientSettings settings = Secured("Best", MessageSecurityMode::Invalid, relay.Url());
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  EXPECT_EQ(client.Connect(), kBadSecurityChecksFailed);
  ASSERT_TRUE(relay.Changed());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Contains(u"with Sign")) << Utf16ToUtf8(log.Text());
  EXPECT_TRUE(log.Has({u"a downgrade is refused", u"80130000"})) << Utf16ToUtf8(log.Text());
}

// A discovery answer changed in any one field of an endpoint: the session's own list, which
// comes over the secured channel, tells it, and the connect is refused whichever endpoint the
// change made the client take.
TEST_F(UaClientSecurityPeerConcurrencyTest, ADiscoveryAnswerThatDiffersFromTheSessionsEndpointsInAnyFieldIsRefused) {
  using Endpoints = std::vector<EndpointDescription>;
  struct Row {
    const char* field;
    std::function<void(Endpoints&)> change;
  };
  const Row rows[] = {
      {"level: Sign above SignAndEncrypt",
       [](Endpoints& endpoints) {
         for (EndpointDescription& endpoint : endpoints) {
           // The client goes by level, so with 250 against 1 it now prefers Sign although the
           // encrypted endpoints are still listed.
           if (endpoint.securityMode == MessageSecurityMode::Sign) endpoint.securityLevel = 250;
           if (endpoint.securityMode == MessageSecurityMode::SignAndEncrypt) endpoint.securityLevel = 1;
         }
       }},
      {"mode of the best endpoint",
       [](Endpoints& endpoints) { BestOf(endpoints).securityMode = MessageSecurityMode::Sign; }},
      {"policy of the best endpoint",
       [](Endpoints& endpoints) {
         EndpointDescription& best = BestOf(endpoints);
         for (const EndpointDescription& other : endpoints) {
           // Borrows the URI from another endpoint of the same mode, so the altered entry names a
           // policy the server really offers.
           if (other.securityMode == best.securityMode && other.securityPolicyUri != best.securityPolicyUri) {
             best.securityPolicyUri = other.securityPolicyUri;
             return;
           }
         }
       }},
      {"certificate of the best endpoint's policy in another mode",
       [](Endpoints& endpoints) {
         // A copy, used for comparison only. The certificate is changed on another endpoint than
         // the best one, so this row shows that endpoints the client does not use are compared as
         // well.
         const EndpointDescription best = BestOf(endpoints);
         for (EndpointDescription& endpoint : endpoints) {
           if (endpoint.securityPolicyUri != best.securityPolicyUri || endpoint.securityMode == best.securityMode ||
               !endpoint.serverCertificate.bytes || endpoint.serverCertificate.bytes->empty())
             continue;
           endpoint.serverCertificate.bytes->back() ^= 0x01;
           return;
         }
       }},
      {"user token policies of the best endpoint",
       [](Endpoints& endpoints) {
         std::erase_if(BestOf(endpoints).userIdentityTokens,
                       [](const UserTokenPolicy& policy) { return policy.tokenType != UserTokenType::Anonymous; });
       }},
      {"URL of the best endpoint", [](Endpoints& endpoints) { BestOf(endpoints).endpointUrl = "opc.tcp://elsewhere:4840"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    // A new relay for each row, since a relay stops changing frames after its first success.
    TamperRelay relay(s_peer->Port(), RewriteEndpoints(row.change));
    relay.Arm();
    test::CapturedLog log;
    UaClient client(Secured("Best", MessageSecurityMode::Invalid, relay.Url()), nullptr);
    EXPECT_EQ(client.Connect(), kBadSecurityChecksFailed) << Utf16ToUtf8(log.Text());
    EXPECT_TRUE(relay.Changed());
    EXPECT_FALSE(client.IsConnected());
    EXPECT_TRUE(log.Has({u"a downgrade is refused", u"80130000"})) << Utf16ToUtf8(log.Text());
  }
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AUserNameWithItsPasswordReadsWritesAndSubscribesAndAWrongPasswordIsRefused) {
  struct Case {
    const char* policy;
    MessageSecurityMode mode;
    const char* password;
    StatusCode expected;
  };
  // The last row differs from the first in one character of the password, so its refusal can only
  // come from the password.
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
    if (c.expected == kGood) {
      // No renewal is asked for, as the token lifetime is not shortened here.
      WriteSubscribeAndRead(client, listener, 0);
    } else {
      EXPECT_TRUE(log.Has({u"no connection", u"801F0000"})) << Utf16ToUtf8(log.Text());
    }
    // Holds for the wrong password as well as the right one: neither may appear in the log.
    EXPECT_EQ(log.Text().find(Utf8ToUtf16(c.password)), std::u16string::npos);
  }
}

// Without a secured channel the password is enciphered for the server's certificate, which the
// session keeps: after each dropped connection the session is activated again, so the server
// does not gather sessions.
TEST_F(UaClientSecurityPeerConcurrencyTest, AUserOverAnUnsecuredChannelActivatesItsSessionAgainAfterEachDrop) {
  // This change never changes anything; the relay is here for Drop().
  TamperRelay relay(s_peer->Port(), [](std::vector<std::uint8_t>&) { return false; });
  UaClientSettings settings = Secured("None", MessageSecurityMode::None, relay.Url());
  settings.security.userName = "operator";
  settings.security.password = kPassword;
  RecordingListener listener;
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  // Asks the server itself for its session count. An answer of an unexpected shape gives 0, which
  // the check on the first count catches.
  const auto sessions = [&] {
    std::vector<DataValue> values;
    EXPECT_EQ(client.Read({ValueOfNode(NodeId::Numeric(0, kCurrentSessionCountId))}, values), kGood);
    const auto* count = values.size() == 1 && values[0].value && values[0].value->elements.size() == 1
                            ? std::get_if<std::uint32_t>(&values[0].value->elements[0])
                            : nullptr;
    return count ? *count : 0u;
  };
  const std::uint32_t before = sessions();
  EXPECT_GT(before, 0u);
  for (int drop = 1; drop <= 3; ++drop) {
    SCOPED_TRACE(drop);
    relay.Drop();
    // Waits until the client has noticed the loss, so that Reconnect() starts from a broken
    // connection.
    ASSERT_TRUE(testing::Eventually([&] { return !client.IsConnected(); }));
    ASSERT_TRUE(testing::Eventually([&] { return client.Reconnect() == kGood; }));
    // At most, not equal: the peer is shared by the suite, so sessions left by other clients may
    // end in the meantime and lower the count.
    EXPECT_LE(sessions(), before);
  }
  const UaClientCounters counters = client.Counters();
  EXPECT_EQ(counters.sessionsCreated, 1u);
  // One activation for each of the three drops, all on the single session created at the start.
  EXPECT_EQ(counters.sessionsReactivated, 3u);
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
  // The refused server certificate is kept as a file under rejected. Moving it to trusted is what
  // makes the second client, on the same PKI folder, accept the server.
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
  TamperRelay relay(s_peer->Port(), FlipAByteOfAMessage);
  UaClientSettings settings = Secured("Basic256Sha256", MessageSecurityMode::Sign, relay.Url());
  RecordingListener listener;
  test::CapturedLog log;
  UaClient client(settings, &listener);
  ASSERT_EQ(client.Connect(), kGood);
  const NodeId level = Node(client, "Level");
  // Armed only now, so that the connect and the node lookup pass unchanged and the flipped byte
  // falls in later traffic.
  relay.Arm();
  std::vector<DataValue> values;
  const StatusCode status = client.Read({ValueOfNode(level)}, values);
  EXPECT_TRUE(relay.Changed());
  EXPECT_TRUE(status == kBadSecurityChecksFailed) << std::hex << status;
  EXPECT_TRUE(values.empty());
  // The status may reach the listener after Read() has returned, so it is waited for.
  ASSERT_TRUE(listener.WaitFor([&] { return !listener.statuses.empty() && !listener.statuses.back().first; }));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(log.Has({u"failed its security checks", u"80130000"})) << Utf16ToUtf8(log.Text());
}

TEST_F(UaClientSecurityPeerConcurrencyTest, AServerNonceOfTheWrongLengthClosesTheChannelWithoutItsSecrets) {
  for (const MessageSecurityMode mode : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt}) {
    SCOPED_TRACE(mode == MessageSecurityMode::Sign ? "Sign" : "SignAndEncrypt");
    // A folder for each mode, so that the second round also begins without a client key or a
    // trusted server.
    const fs::path pki = m_folder / (mode == MessageSecurityMode::Sign ? "sign" : "encrypt");
    NonceShortener shortener(pki, s_peer->PrivateKeyFile(), mode);
    // std::function would copy the shortener; the reference makes the relay work on this object,
    // whose Nonce() is read below. It is declared before the relay, so it outlives the relay's
    // thread.
    TamperRelay relay(s_peer->Port(), std::ref(shortener));
    relay.Arm();
    UaClientSettings settings = Secured("Basic256Sha256", mode, relay.Url());
    settings.security.pkiFolder = pki;
    settings.security.userName = "operator";
    settings.security.password = kPassword;
    RecordingListener listener;
    test::CapturedLog log;
    UaClient client(settings, &listener);
    EXPECT_EQ(client.Connect(), kBadNonceInvalid);
    EXPECT_FALSE(client.IsConnected());
    // Must hold before the log is searched: without a change the nonce is empty, and an empty
    // string is found in any text.
    ASSERT_TRUE(relay.Changed());
    EXPECT_TRUE(log.Has({u"the server's nonce has 31 bytes, not 32; the channel closes", u"80240000"}))
        << Utf16ToUtf8(log.Text());
    // The nonce is searched for in both hex forms that BytesToHex writes.
    EXPECT_EQ(log.Text().find(BytesToHex(shortener.Nonce())), std::u16string::npos);
    EXPECT_EQ(log.Text().find(BytesToHex(shortener.Nonce(), true)), std::u16string::npos);
    EXPECT_EQ(log.Text().find(Utf8ToUtf16(kPassword)), std::u16string::npos);
    // The client hung up: the relay saw its connection end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (relay.Ended() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(relay.Ended(), 1);
  }
}

}  // namespace
}  // namespace zorvik::opcua
