// The build's certificate, its CA and the decrypted private key.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "front/Key.h"
#include "util/Tool.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  explicit Crt(const std::string& pem) {
    gnutls_x509_crt_init(&c);
    gnutls_datum_t d = {reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                        static_cast<unsigned>(pem.size())};
    ok = gnutls_x509_crt_import(c, &d, GNUTLS_X509_FMT_PEM) >= 0;
  }
  ~Crt() { gnutls_x509_crt_deinit(c); }
  bool ok = false;
};

std::string leafPem() {
  char* cert = getCert();
  std::string pem = cert != nullptr ? cert : "";
  freeMem(cert);
  return pem;
}

std::vector<unsigned char> keyId(gnutls_x509_crt_t crt) {
  unsigned char id[64];
  size_t size = sizeof id;
  if (gnutls_x509_crt_get_key_id(crt, GNUTLS_KEYID_USE_SHA256, id, &size) < 0) return {};
  return std::vector<unsigned char>(id, id + size);
}

void expectP384(gnutls_x509_crt_t crt) {
  gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
  EXPECT_EQ(gnutls_x509_crt_get_pk_algorithm(crt, nullptr), GNUTLS_PK_ECDSA);
  ASSERT_GE(gnutls_x509_crt_get_pk_ecc_raw(crt, &curve, nullptr, nullptr), 0);
  EXPECT_EQ(curve, GNUTLS_ECC_CURVE_SECP384R1);
}

TEST(Credentials, LeafCertificate) {
  Crt leaf(leafPem());
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(gnutls_x509_crt_get_version(leaf.c), 3);
  expectP384(leaf.c);
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(leaf.c), GNUTLS_SIGN_ECDSA_SHA256);

  char cn[64];
  size_t size = sizeof cn;
  ASSERT_GE(gnutls_x509_crt_get_dn_by_oid(leaf.c, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &size), 0);
  EXPECT_STREQ(cn, "localhost");

  // Exactly DNS localhost and IP 127.0.0.1.
  std::vector<std::string> names;
  for (unsigned i = 0;; ++i) {
    char name[64];
    size_t length = sizeof name;
    int type = gnutls_x509_crt_get_subject_alt_name(leaf.c, i, name, &length, nullptr);
    if (type < 0) break;
    names.push_back(type == GNUTLS_SAN_IPADDRESS ? "IP " + std::to_string(length) + ":" +
                                                       std::to_string(static_cast<unsigned char>(name[0]))
                                                 : "DNS " + std::string(name, length));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DNS localhost", "IP 4:127"}));
  EXPECT_TRUE(gnutls_x509_crt_check_hostname(leaf.c, "localhost"));
  EXPECT_TRUE(gnutls_x509_crt_check_ip(leaf.c, reinterpret_cast<const unsigned char*>("\x7f\0\0\x01"), 4, 0));

  unsigned critical = 0;
  EXPECT_EQ(gnutls_x509_crt_get_basic_constraints(leaf.c, &critical, nullptr, nullptr), 0);  // CA false
  unsigned usage = 0;
  ASSERT_GE(gnutls_x509_crt_get_key_usage(leaf.c, &usage, nullptr), 0);
  EXPECT_EQ(usage, static_cast<unsigned>(GNUTLS_KEY_DIGITAL_SIGNATURE));

  std::vector<std::string> purposes;
  for (unsigned i = 0;; ++i) {
    char oid[128];
    size_t length = sizeof oid;
    unsigned purposeCritical = 0;
    if (gnutls_x509_crt_get_key_purpose_oid(leaf.c, i, oid, &length, &purposeCritical) < 0) break;
    EXPECT_EQ(purposeCritical, 1u) << oid;
    purposes.push_back(oid);
  }
  EXPECT_EQ(purposes, (std::vector<std::string>{GNUTLS_KP_TLS_WWW_SERVER, GNUTLS_KP_TLS_WWW_CLIENT}));

  unsigned char id[64];
  size_t idSize = sizeof id;
  EXPECT_GE(gnutls_x509_crt_get_subject_key_id(leaf.c, id, &idSize, nullptr), 0);
  idSize = sizeof id;
  EXPECT_GE(gnutls_x509_crt_get_authority_key_id(leaf.c, id, &idSize, nullptr), 0);

  time_t from = gnutls_x509_crt_get_activation_time(leaf.c);
  time_t to = gnutls_x509_crt_get_expiration_time(leaf.c);
  EXPECT_LE(from, time(nullptr));
  EXPECT_GT(to, time(nullptr));
  EXPECT_LE(to - from, 825L * 24 * 3600);
}

TEST(Credentials, CaConstrainedToLoopbackAndVerifiesLeaf) {
  Crt ca(readFile(NOX_CA_PEM));
  ASSERT_TRUE(ca.ok) << NOX_CA_PEM;
  Crt leaf(leafPem());
  ASSERT_TRUE(leaf.ok);
  expectP384(ca.c);
  unsigned critical = 0;
  EXPECT_GT(gnutls_x509_crt_get_basic_constraints(ca.c, &critical, nullptr, nullptr), 0);  // CA true

  gnutls_x509_name_constraints_t nc = nullptr;
  ASSERT_GE(gnutls_x509_name_constraints_init(&nc), 0);
  ASSERT_GE(gnutls_x509_crt_get_name_constraints(ca.c, nc, 0, &critical), 0);
  EXPECT_EQ(critical, 1u);
  std::vector<std::string> permitted;
  for (unsigned i = 0;; ++i) {
    unsigned type = 0;
    gnutls_datum_t name;
    if (gnutls_x509_name_constraints_get_permitted(nc, i, &type, &name) < 0) break;
    permitted.push_back(std::to_string(type) + ":" + std::to_string(name.size) + ":" +
                        (type == GNUTLS_SAN_DNSNAME ? std::string(reinterpret_cast<char*>(name.data), name.size)
                                                    : std::to_string(name.data[0]) + "/" +
                                                          std::to_string(name.data[name.size / 2 - 1])));
  }
  gnutls_datum_t excluded;
  unsigned excludedType = 0;
  EXPECT_LT(gnutls_x509_name_constraints_get_excluded(nc, 0, &excludedType, &excluded), 0);
  gnutls_x509_name_constraints_deinit(nc);
  const std::string dns = std::to_string(GNUTLS_SAN_DNSNAME), ip = std::to_string(GNUTLS_SAN_IPADDRESS);
  EXPECT_EQ(permitted, (std::vector<std::string>{dns + ":9:localhost", ip + ":8:127/1", ip + ":32:0/1"}));

  // The leaf chains to the CA, for localhost only.
  gnutls_x509_trust_list_t trust = nullptr;
  ASSERT_GE(gnutls_x509_trust_list_init(&trust, 0), 0);
  gnutls_x509_crt_t anchor = nullptr;
  gnutls_x509_crt_init(&anchor);
  std::string caText = readFile(NOX_CA_PEM);
  gnutls_datum_t caDatum = {reinterpret_cast<unsigned char*>(&caText[0]), static_cast<unsigned>(caText.size())};
  ASSERT_GE(gnutls_x509_crt_import(anchor, &caDatum, GNUTLS_X509_FMT_PEM), 0);
  ASSERT_EQ(gnutls_x509_trust_list_add_cas(trust, &anchor, 1, 0), 1);  // the list owns anchor now
  struct Case {
    const char* host;
    bool trusted;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"example.test", false}}) {
    unsigned status = ~0u;
    gnutls_typed_vdata_st data = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>(c.host)),
                                  0};
    gnutls_typed_vdata_st purpose = {GNUTLS_DT_KEY_PURPOSE_OID,
                                     reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
    gnutls_typed_vdata_st checks[2] = {data, purpose};
    ASSERT_GE(gnutls_x509_trust_list_verify_crt2(trust, &leaf.c, 1, checks, 2, 0, &status, nullptr), 0);
    EXPECT_EQ(status == 0, c.trusted) << c.host << " status " << status;
  }
  gnutls_x509_trust_list_deinit(trust, 1);
}

TEST(Credentials, KeyDecryptsAndMatchesCertificate) {
  testing::internal::CaptureStdout();
  char* key = getKey();
  testing::internal::GetCapturedStdout();
  ASSERT_NE(key, nullptr);
  EXPECT_NE(strstr(key, "-----BEGIN PRIVATE KEY-----"), nullptr);

  gnutls_x509_privkey_t privkey = nullptr;
  gnutls_x509_privkey_init(&privkey);
  gnutls_datum_t d = {reinterpret_cast<unsigned char*>(key), static_cast<unsigned>(strlen(key))};
  ASSERT_GE(gnutls_x509_privkey_import(privkey, &d, GNUTLS_X509_FMT_PEM), 0);
  unsigned char id[64];
  size_t size = sizeof id;
  ASSERT_GE(gnutls_x509_privkey_get_key_id(privkey, GNUTLS_KEYID_USE_SHA256, id, &size), 0);
  gnutls_x509_privkey_deinit(privkey);
  memset(key, 0, strlen(key));
  freeMem(key);

  Crt leaf(leafPem());
  ASSERT_TRUE(leaf.ok);
  EXPECT_EQ(keyId(leaf.c), std::vector<unsigned char>(id, id + size));
}

TEST(Credentials, ExecutableHoldsNoPlainKey) {
  std::string binary = readFile(NOX_SERVICE_BINARY);
  ASSERT_GT(binary.size(), 100000u);
  EXPECT_EQ(binary.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(binary.find("-----BEGIN CERTIFICATE-----"), std::string::npos);  // the scan sees text at all
}

}  // namespace
