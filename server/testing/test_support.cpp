#include "server/testing/test_support.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "server/logins/users.h"

namespace kavel::cimom::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kavel-cimom-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ServerConfig testConfig(const TempDir &dir) {
    ServerConfig config;
    config.httpPort = 0;
    config.usersFile = (dir.path() / "users").string();
    setUserPassword(config.usersFile, kUser, kPassword);
    config.schemaDirectory = KAVEL_TEST_MOF_DIR;
    config.registrationFile = std::string(KAVEL_TEST_MOF_DIR) + "/providers.toml";
    config.providerDirectory = KAVEL_TEST_PROVIDER_DIR;
    config.namespaces = {kNamespace, "interop"};
    config.hostName = "testhost";
    config.limits.threads = 4;
    return config;
}

TestServer::TestServer() : dir_(std::make_unique<TempDir>()) {
    server_ = std::make_unique<CimServer>(testConfig(*dir_));
    server_->start();
}

TestServer::TestServer(ServerConfig config) {
    server_ = std::make_unique<CimServer>(config);
    server_->start();
}

TestServer::~TestServer() = default;

std::string TestServer::url(const std::string &object) const {
    return "http://" + std::string(kUser) + ":" + kPassword + "@127.0.0.1:" + std::to_string(port()) + "/" +
           kNamespace + ":" + object;
}

namespace {

size_t appendBody(char *data, size_t size, size_t count, void *target) {
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

size_t appendHeader(char *data, size_t size, size_t count, void *target) {
    std::string line(data, size * count);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
        (*static_cast<std::map<std::string, std::string> *>(target))[name] = value;
    }
    return size * count;
}

}  // namespace

HttpAnswer httpCall(uint16_t port, const HttpRequest &request) {
    HttpAnswer answer;
    CURL *curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string url = (request.caFile.empty() ? "http" : "https") + std::string("://") + urlHost(request.host) +
                      ":" + std::to_string(port) + request.path;
    if (!request.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.caFile.c_str());
    if (request.tlsVersions) curl_easy_setopt(curl, CURLOPT_SSLVERSION, request.tlsVersions);
    curl_slist *headers = nullptr;
    for (const auto &header : request.headers) headers = curl_slist_append(headers, header.c_str());
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || request.method == "M-POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!request.credentials.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(curl, CURLOPT_USERPWD, request.credentials.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    CURLcode code = curl_easy_perform(curl);
    if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK) throw std::runtime_error(std::string("HTTP call failed: ") + curl_easy_strerror(code));
    return answer;
}

HttpAnswer cimCall(uint16_t port, const std::string &body, const std::string &method, const std::string &object) {
    HttpRequest request;
    request.body = body;
    request.headers = {"Content-Type: application/xml; charset=\"utf-8\"", "CIMOperation: MethodCall",
                       "CIMMethod: " + method, "CIMObject: " + object};
    return httpCall(port, request);
}

namespace {

std::string namespaceElements(const std::string &nameSpace) {
    std::string elements;
    size_t start = 0;
    while (start <= nameSpace.size()) {
        size_t end = nameSpace.find('/', start);
        if (end == std::string::npos) end = nameSpace.size();
        elements += "<NAMESPACE NAME=\"" + nameSpace.substr(start, end - start) + "\"/>";
        start = end + 1;
    }
    return elements;
}

}  // namespace

void serveCrowds(ServerConfig &config, const TempDir &dir) {
    const char *crowds[] = {"root/crowd", "root/brokencrowd", "root/throng"};
    std::string listed;
    for (const char *crowd : crowds) {
        config.namespaces.push_back(crowd);
        listed += std::string(listed.empty() ? "" : ", ") + "\"" + crowd + "\"";
    }
    config.registrationFile = (dir.path() / "providers.toml").string();
    std::ofstream(config.registrationFile) << "[[provider]]\nname = \"TEST_Provider\"\nlibrary = \"kavel_test_provider\"\n"
                                              "classes = [\"TEST_Widget\", \"TEST_WidgetLink\"]\nnamespaces = ["
                                           << listed << "]\ntypes = [\"instance\", \"association\"]\n";
}

std::string intrinsicBody(const std::string &method, const std::string &parameters, const std::string &nameSpace) {
    std::string ns = namespaceElements(nameSpace);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1001\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><IMETHODCALL NAME=\"" +
           method + "\"><LOCALNAMESPACEPATH>" + ns + "</LOCALNAMESPACEPATH>" + parameters +
           "</IMETHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

std::string methodBody(const std::string &method, const std::string &instanceName, const std::string &parameters,
                       const std::string &nameSpace) {
    std::string ns = namespaceElements(nameSpace);
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><CIM CIMVERSION=\"2.0\" DTDVERSION=\"2.0\">"
           "<MESSAGE ID=\"1002\" PROTOCOLVERSION=\"1.0\"><SIMPLEREQ><METHODCALL NAME=\"" +
           method + "\"><LOCALINSTANCEPATH><LOCALNAMESPACEPATH>" + ns + "</LOCALNAMESPACEPATH>" + instanceName +
           "</LOCALINSTANCEPATH>" + parameters + "</METHODCALL></SIMPLEREQ></MESSAGE></CIM>";
}

CommandResult runCommand(const std::string &command, const std::string &input) {
    CommandResult result;
    TempDir dir;
    auto inputFile = dir.path() / "input";
    auto script = dir.path() / "command.sh";
    std::ofstream(inputFile) << input;
    std::ofstream(script) << command << "\n";
    std::string bounded = "timeout 60 sh " + script.string() + " < " + inputFile.string() + " 2>&1";
    FILE *pipe = popen(bounded.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    size_t read;
    while ((read = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), read);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

int connectTo(uint16_t port, const char *fromAddress) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, fromAddress, &local.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool closedWithin(int fd, int milliseconds, std::string &received) {
    pollfd waiting{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (poll(&waiting, 1, 100) != 1) continue;
        char buffer[512];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0) return true;
        received.append(buffer, got);
    }
    return false;
}

Certificate makeCertificate(const TempDir &dir) {
    Certificate made{dir.path() / "server.crt", dir.path() / "server.key"};
    auto result = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                             "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + made.key.string() +
                             " -out " + made.certificate.string() + " 2>&1");
    if (result.exitCode != 0) throw std::runtime_error("openssl cannot make a certificate: " + result.output);
    chmod(made.key.c_str(), 0600);
    return made;
}

}  // namespace kavel::cimom::testing
