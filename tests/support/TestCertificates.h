#pragma once
// Certificates for TLS tests, made with the openssl command in a fresh
// temporary folder that the destructor removes. All keys are EC (P-256), so
// a full set takes a fraction of a second.
//
//   TestCertificates certs;
//   ASSERT_TRUE(certs.ok()) << certs.error;
//   hub.setTls({certs.serverCertFile, certs.serverKeyFile, "", certs.caCertFile});
//
// Every file is PEM. The client reads its certificate and key from one path:
// clientCombinedFile and clientCombinedEncryptedFile are that form.
#include <string>
#include <vector>

class TestCertificates {
public:
    // Password of the encrypted client key (traditional PEM, DES-EDE3-CBC,
    // which Mbed TLS 2.28 reads; OpenSSL 3's default PKCS#8 form it cannot).
    static constexpr const char* kClientKeyPassword = "hubsim-secret";

    TestCertificates();
    ~TestCertificates();
    TestCertificates(const TestCertificates&) = delete;
    TestCertificates& operator=(const TestCertificates&) = delete;

    bool ok() const { return error.empty(); }
    // Why the set could not be made (the failing command and its output).
    std::string error;

    std::string dir;
    std::string caCertFile, caKeyFile;         // CN "qxcl test CA"
    std::string serverCertFile, serverKeyFile; // CN 127.0.0.1; SAN IP:127.0.0.1, IP:::1, DNS:localhost
    std::string clientCertFile, clientKeyFile; // CN "qxcl test client", key unencrypted
    std::string clientKeyEncryptedFile;        // the same key under kClientKeyPassword
    std::string clientCombinedFile;            // client certificate + unencrypted key
    std::string clientCombinedEncryptedFile;   // client certificate + encrypted key
    std::string otherCaCertFile, otherCaKeyFile; // an unrelated CA, for "wrong CA" cases

private:
    bool make();
    bool openssl(const std::vector<std::string>& arguments);
    bool concatenate(const std::string& first, const std::string& second, const std::string& target);
    std::string path(const std::string& name) const { return dir + "/" + name; }
};
