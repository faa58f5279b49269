#pragma once
// A socket server of the test's own at the IPC socket path, for clients
// facing servers that misbehave: it reads each request up to its 0x04 and
// answers it whole, answers half and closes, or holds the connection
// unanswered until the server goes, or answers without end (the text again
// and again, with a pause between); or it never takes a connection at all.
// Serves one connection at a time on a thread of its own.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSocketServer {
public:
    struct Reply {
        enum Kind { Whole, Half, Never, Endless } kind = Whole;
        std::string text;
        int pauseMs = 0; // between the texts of an endless answer
    };
    using Responder = std::function<Reply(const std::string& request)>;

    FakeSocketServer(const std::string& path, Responder responder, bool accepts = true)
        : responder(std::move(responder)), accepts(accepts)
    {
        listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ready = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
            && listen(listener, 5) == 0;
        stop = eventfd(0, EFD_CLOEXEC);
        thread = std::thread([this] { serve(); });
    }
    ~FakeSocketServer()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(stop, &one, sizeof one);
        thread.join();
        for (int fd : held)
            close(fd);
        close(listener);
        close(stop);
    }
    FakeSocketServer(const FakeSocketServer&) = delete;
    FakeSocketServer& operator=(const FakeSocketServer&) = delete;

    bool ready = false;

    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

private:
    void serve()
    {
        for (;;) {
            struct pollfd polled[2] = {{stop, POLLIN, 0}, {listener, POLLIN, 0}};
            poll(polled, accepts ? 2 : 1, -1);
            if (polled[0].revents != 0)
                return;
            const int connection = accept(listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            std::string request;
            char byte = 0;
            while (recv(connection, &byte, 1, 0) == 1 && byte != '\x04')
                request.push_back(byte);
            {
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(request);
            }
            const Reply reply = responder(request);
            if (reply.kind == Reply::Never) {
                held.push_back(connection);
                continue;
            }
            if (reply.kind == Reply::Endless) {
                // Until the client goes or the server is stopped.
                for (;;) {
                    if (send(connection, reply.text.data(), reply.text.size(), MSG_NOSIGNAL) < 0)
                        break;
                    struct pollfd stopped {stop, POLLIN, 0};
                    if (poll(&stopped, 1, reply.pauseMs) != 0)
                        break;
                }
                close(connection);
                continue;
            }
            const size_t size = reply.kind == Reply::Half ? reply.text.size() / 2 : reply.text.size();
            send(connection, reply.text.data(), size, MSG_NOSIGNAL);
            close(connection);
        }
    }

    Responder responder;
    bool accepts;
    int listener = -1;
    int stop = -1;
    std::vector<int> held;
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::thread thread;
};
