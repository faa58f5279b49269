/*
 * Simulates DNS-SD browse and resolve calls in memory, so a test can script answers, start errors
 * and empty wake-ups and then inspect what was called. Each started operation owns a pipe and a
 * queue: queuing a delivery writes one byte, which makes the descriptor readable, and processing
 * reads that byte, takes one delivery and runs the matching callback. Resolve answers are queued
 * from scripts when the resolve starts, so scripts must be set beforehand, while browse events are
 * pushed later by the test. One mutex guards the shared state and is released before callbacks
 * run.
 */
#include "tests/connection/FakeDnsSd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

namespace {
constexpr int32_t kBadReference = -65541; // what the library answers for a stale reference
} // namespace

struct FakeDnsSd::Operation : DnsSdOperation {
    bool isBrowse = false;
    int readFd = -1;
    int writeFd = -1;
    // A nonzero value is handed out by sockFd in place of the pipe's read end; deliveries still
    // travel through the pipe.
    int socket = 0; // 0: readFd
    BrowseReply browseReply = nullptr;
    ResolveReply resolveReply = nullptr;
    void* context = nullptr;
    // Holds one entry for each unread byte in the pipe; wake and processResult keep the two in
    // step.
    std::deque<Delivery> queue;
    // Freed operations stay in the list, so their addresses are not reused and a stale reference
    // can still be recognised.
    bool freed = false;

    void closePipe()
    {
        if (readFd != -1)
            ::close(readFd);
        if (writeFd != -1)
            ::close(writeFd);
        // Resetting to -1 makes a second call harmless: the destructor calls this again for
        // operations that deallocate already closed.
        readFd = writeFd = -1;
    }
};

FakeDnsSd::FakeDnsSd() = default;

FakeDnsSd::~FakeDnsSd()
{
    for (auto& operation : operations)
        operation->closePipe();
}

void FakeDnsSd::setBrowse(int32_t startError, int socket)
{
    std::lock_guard<std::mutex> lock(mutex);
    browseStartError = startError;
    browseSocket = socket;
}

void FakeDnsSd::setResolve(const std::string& name, const ResolveScript& script)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Scripts accumulate, and for a repeated name resolve uses the one added last.
    resolveScripts.emplace_back(name, script);
}

void FakeDnsSd::setBrowseStartWakeups(int spurious)
{
    std::lock_guard<std::mutex> lock(mutex);
    browseStartWakeups = spurious;
}

bool FakeDnsSd::sendBrowseReply(const BrowseEvent& event)
{
    Delivery delivery;
    delivery.kind = Delivery::Browse;
    delivery.browse = event;
    return wakeBrowse(delivery);
}

bool FakeDnsSd::wakeBrowseSpuriously()
{
    return wakeBrowse(Delivery());
}

bool FakeDnsSd::failBrowse(int32_t code)
{
    Delivery delivery;
    delivery.kind = Delivery::Failure;
    delivery.error = code;
    return wakeBrowse(delivery);
}

bool FakeDnsSd::wakeBrowse(const Delivery& delivery)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Searches from the newest operation back, so after a browse is restarted the event reaches
    // the latest one still live. With no live browse nothing is queued and the caller gets false.
    for (auto it = operations.rbegin(); it != operations.rend(); ++it) {
        if ((*it)->isBrowse && !(*it)->freed) {
            wake(**it, delivery);
            return true;
        }
    }
    return false;
}

// Expects the caller to hold the mutex. The entry is withdrawn if its byte can't be written, since
// an entry without a byte would shift every later delivery.
void FakeDnsSd::wake(Operation& operation, const Delivery& delivery)
{
    operation.queue.push_back(delivery);
    const char byte = 1;
    if (::write(operation.writeFd, &byte, 1) != 1)
        operation.queue.pop_back();
}

std::vector<FakeDnsSd::Call> FakeDnsSd::browseCalls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return browses;
}

std::vector<FakeDnsSd::Call> FakeDnsSd::resolveCalls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resolves;
}

size_t FakeDnsSd::live() const
{
    std::lock_guard<std::mutex> lock(mutex);
    size_t count = 0;
    for (const auto& operation : operations)
        count += operation->freed ? 0 : 1;
    return count;
}

// Counts freed operations too, unlike live(); starts that returned an error created none.
size_t FakeDnsSd::created() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return operations.size();
}

size_t FakeDnsSd::misuses() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return misuseCount;
}

size_t FakeDnsSd::deliveries() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return deliveryCount;
}

bool FakeDnsSd::runningBrowse() const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& operation : operations)
        if (operation->isBrowse && !operation->freed)
            return true;
    return false;
}

// Expects the mutex to be held. Unknown and freed references both give null, which callers count
// as misuse.
FakeDnsSd::Operation* FakeDnsSd::find(Ref ref) const
{
    for (const auto& operation : operations)
        if (operation.get() == ref)
            return operation->freed ? nullptr : operation.get();
    return nullptr;
}

FakeDnsSd::Operation* FakeDnsSd::newOperation(bool isBrowse, int socket, void* context)
{
    auto operation = std::make_unique<Operation>();
    operation->isBrowse = isBrowse;
    operation->socket = socket;
    operation->context = context;
    int fds[2];
    // Non-blocking mode matters because reads and writes happen under the mutex: an empty or full
    // pipe fails at once instead of hanging every other caller.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        operation->readFd = fds[0];
        operation->writeFd = fds[1];
    }
    operations.push_back(std::move(operation));
    return operations.back().get();
}

int32_t FakeDnsSd::browse(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* serviceType,
                          const char* domain, BrowseReply reply, void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Recorded before the start error is checked, so failed attempts show up too. The last field
    // tells a null domain from an empty one, as both are stored as "".
    browses.push_back({flags, interfaceIndex, "", serviceType ? serviceType : "", domain ? domain : "",
                       domain == nullptr});
    if (browseStartError != 0)
        return browseStartError;
    Operation* operation = newOperation(true, browseSocket, context);
    operation->browseReply = reply;
    for (int i = 0; i < browseStartWakeups; ++i)
        wake(*operation, Delivery());
    ref = operation;
    return 0;
}

int32_t FakeDnsSd::resolve(Ref& ref, uint32_t flags, uint32_t interfaceIndex, const char* name,
                           const char* serviceType, const char* domain, ResolveReply reply, void* context)
{
    std::lock_guard<std::mutex> lock(mutex);
    resolves.push_back({flags, interfaceIndex, name ? name : "", serviceType ? serviceType : "",
                        domain ? domain : "", domain == nullptr});
    ResolveScript script;
    script.answers = false; // an unscripted service never answers
    // No break on a match, so a later script for the same name replaces an earlier one.
    for (const auto& entry : resolveScripts)
        if (entry.first == resolves.back().name)
            script = entry.second;
    if (script.startError != 0)
        return script.startError;
    Operation* operation = newOperation(false, script.socket, context);
    operation->resolveReply = reply;
    // These go in ahead of the answer: with spuriousWakeups at 2 and answers set, three bytes are
    // waiting and the answer arrives on the third processResult call.
    for (int i = 0; i < script.spuriousWakeups; ++i)
        wake(*operation, Delivery());
    if (script.answers) {
        Delivery answer;
        answer.kind = script.processError != 0 ? Delivery::Failure : Delivery::Resolve;
        answer.error = script.processError;
        answer.resolve = script.answer;
        wake(*operation, answer);
    }
    ref = operation;
    return 0;
}

int FakeDnsSd::sockFd(Ref ref)
{
    std::lock_guard<std::mutex> lock(mutex);
    Operation* operation = find(ref);
    if (operation == nullptr) {
        ++misuseCount;
        return -1;
    }
    return operation->socket != 0 ? operation->socket : operation->readFd;
}

int32_t FakeDnsSd::processResult(Ref ref)
{
    Delivery delivery;
    Operation* operation;
    {
        std::lock_guard<std::mutex> lock(mutex);
        operation = find(ref);
        if (operation == nullptr) {
            ++misuseCount;
            return kBadReference;
        }
        char byte;
        // Like the library, processing with nothing waiting would block;
        // the lookup only processes after a wake-up, so count it as misuse.
        if (::read(operation->readFd, &byte, 1) != 1) {
            ++misuseCount;
            return 0;
        }
        if (!operation->queue.empty()) {
            delivery = operation->queue.front();
            operation->queue.pop_front();
        }
        // Counts every consumed wake-up, including those that run no callback.
        ++deliveryCount;
    }
    // Callbacks run unlocked: a browse reply starts a resolve here.
    switch (delivery.kind) {
    case Delivery::Nothing:
        return 0;
    case Delivery::Failure:
        return delivery.error;
    case Delivery::Browse: {
        const BrowseEvent& e = delivery.browse;
        // The pointer outlives the lock, even if the callback deallocates this operation, because
        // freeing only marks it. Holding the mutex here would deadlock as soon as the callback
        // called back into this object.
        operation->browseReply(operation, e.flags, e.interfaceIndex, e.errorCode, e.name.c_str(), e.type.c_str(),
                               e.domain.c_str(), operation->context);
        return 0;
    }
    case Delivery::Resolve: {
        const ResolveAnswer& a = delivery.resolve;
        // The port is passed in network byte order, so scripts give it in host order.
        operation->resolveReply(operation, 0, 1, a.errorCode, a.fullName.c_str(),
                                a.hostTarget.c_str(), htons(a.port),
                                static_cast<uint16_t>(a.txt.size()),
                                a.txt.empty() ? nullptr : reinterpret_cast<const unsigned char*>(a.txt.data()),
                                operation->context);
        return 0;
    }
    }
    return 0;
}

void FakeDnsSd::deallocate(Ref ref)
{
    std::lock_guard<std::mutex> lock(mutex);
    Operation* operation = find(ref);
    if (operation == nullptr) {
        ++misuseCount;
        return;
    }
    operation->freed = true;
    operation->closePipe();
}
