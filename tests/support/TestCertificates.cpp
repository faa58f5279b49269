/*
 * Builds a set of keys and certificates by running the openssl command once per step in a
 * temporary folder. The constructor creates the folder, fixes the file names and calls make, which
 * chains the steps and stops at the first failure. Each step reports through the shared error
 * string, which is what ok() looks at, so a test has to check ok() before using the files. The
 * destructor removes the whole folder.
 */
#include "tests/support/TestCertificates.h"
#include "tests/support/TestData.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawnp is given this, so openssl runs with the test's own environment, PATH included.
extern char** environ;

namespace {
// Our own configuration, so that the machine's openssl.cnf cannot add or
// clash with extensions.
const char* const kOpensslConfig = R"([ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = unused
[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[ server_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, IP:::1, DNS:localhost
[ client_ext ]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyAgreement
extendedKeyUsage = clientAuth
)";
} // namespace

TestCertificates::TestCertificates()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qxcl-certs-XXXXXX";
    // mkdtemp replaces the six X in place, so after success pattern holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
        error = "cannot create a folder from " + pattern;
        return;
    }
    // Set only once the folder exists: path() builds on it, and the destructor takes an empty dir
    // to mean there is nothing to remove.
    dir = pattern;
    caCertFile = path("ca.crt");
    caKeyFile = path("ca.key");
    serverCertFile = path("server.crt");
    serverKeyFile = path("server.key");
    clientCertFile = path("client.crt");
    clientKeyFile = path("client.key");
    clientKeyEncryptedFile = path("client-encrypted.key");
    clientCombinedFile = path("client.pem");
    clientCombinedEncryptedFile = path("client-encrypted.pem");
    otherCaCertFile = path("other-ca.crt");
    otherCaKeyFile = path("other-ca.key");
    // The result is not needed here, since a failing step has already filled error.
    make();
}

TestCertificates::~TestCertificates()
{
    if (!dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

bool TestCertificates::make()
{
    const std::string config = path("openssl.cnf");
    {
        // The inner block closes the stream, and so flushes it, before the first openssl command
        // reads the file.
        std::ofstream file(config);
        file << kOpensslConfig;
        if (!file) {
            error = "cannot write " + config;
            return false;
        }
    }
    auto newKey = [&](const std::string& file) {
        return openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file});
    };
    // With -x509, req writes a self-signed certificate instead of a request; -subj takes the place
    // of the CN in the configuration.
    auto newCa = [&](const std::string& key, const std::string& cert, const std::string& name) {
        return newKey(key) && openssl({"req", "-config", config, "-new", "-x509", "-key", key, "-subj", "/CN=" + name,
                                       "-days", "3650", "-sha256", "-extensions", "ca_ext", "-out", cert});
    };
    // A leaf takes three commands: its key, a request for it, and the signing of that request with
    // the first CA. The extensions are given at signing, because x509 does not take them over from
    // the request by default.
    auto newLeaf = [&](const std::string& key, const std::string& cert, const std::string& name,
                       const std::string& serial, const std::string& extensions) {
        const std::string request = cert + ".csr";
        return newKey(key) &&
               openssl({"req", "-config", config, "-new", "-key", key, "-subj", "/CN=" + name, "-out", request}) &&
               openssl({"x509", "-req", "-in", request, "-CA", caCertFile, "-CAkey", caKeyFile, "-set_serial", serial,
                        "-days", "3650", "-sha256", "-extfile", config, "-extensions", extensions, "-out", cert});
    };
    // The order matters: the CA must exist before it signs the leaves, and the client's
    // certificate and both forms of its key before they are joined. The serials 2 and 3 differ
    // because one issuer must not use a serial twice.
    return newCa(caKeyFile, caCertFile, "qxcl test CA") &&
           newLeaf(serverKeyFile, serverCertFile, "127.0.0.1", "2", "server_ext") &&
           newLeaf(clientKeyFile, clientCertFile, "qxcl test client", "3", "client_ext") &&
           openssl({"pkey", "-in", clientKeyFile, "-traditional", "-des3", "-passout",
                    std::string("pass:") + kClientKeyPassword, "-out", clientKeyEncryptedFile}) &&
           concatenate(clientCertFile, clientKeyFile, clientCombinedFile) &&
           concatenate(clientCertFile, clientKeyEncryptedFile, clientCombinedEncryptedFile) &&
           newCa(otherCaKeyFile, otherCaCertFile, "unrelated test CA");
}

bool TestCertificates::openssl(const std::vector<std::string>& arguments)
{
    const std::string logFile = path("openssl.log");
    // The arguments go to the program as separate strings without a shell, so "/CN=qxcl test CA"
    // arrives whole despite its spaces.
    std::vector<char*> argv;
    std::string program = "openssl";
    argv.push_back(program.data());
    // argv holds pointers into these copies, so the vector must neither change nor go away before
    // the spawn.
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncated on each run, so the log holds the output of the latest command only.
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of descriptor 1, so that standard error joins the log file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "openssl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);

    std::string commandLine = "openssl";
    for (const std::string& argument : arguments)
        commandLine += " " + argument;
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) {
        error = "cannot run " + commandLine + " (is openssl installed?)";
        return false;
    }
    int status = 0;
    // A signal can interrupt the wait, which is then repeated; any other failure means the exit
    // status cannot be had.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = "lost " + commandLine;
            return false;
        }
    }
    // A child ended by a signal counts as a failure too, as it has no exit status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = commandLine + " failed: " + readFile(logFile);
        return false;
    }
    return true;
}

bool TestCertificates::concatenate(const std::string& first, const std::string& second, const std::string& target)
{
    std::ofstream file(target, std::ios::binary);
    file << readFile(first) << readFile(second);
    if (!file) {
        error = "cannot write " + target;
        return false;
    }
    return true;
}
