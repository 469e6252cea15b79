// Passing a descriptor over a Unix-domain socket: the one descriptor of a
// well-formed message is taken; a message with other data, with no
// descriptor or with several is refused, and every descriptor that came
// with it is closed. A listener's socket file gets the mode it asks for.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stream/DescriptorPassing.h"
#include "stream/Socket.h"

namespace {

int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// Sends the data bytes with the descriptors as one SCM_RIGHTS message.
bool sendRaw(int socket, const std::string& data, const std::vector<int>& fds) {
    iovec iov{const_cast<char*>(data.data()), data.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> control(CMSG_SPACE(sizeof(int) * (fds.empty() ? 1 : fds.size())));
    if (!fds.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
    }
    return sendmsg(socket, &msg, 0) == static_cast<ssize_t>(data.size());
}

TEST(DescriptorPassing, TheDescriptorOfAWellFormedMessageArrives) {
    std::unique_ptr<FileDesc> a, b, c, d;
    ASSERT_TRUE(Socket::pair(a, b));
    ASSERT_TRUE(Socket::pair(c, d));
    std::string why;
    ASSERT_TRUE(DescriptorPassing::send(a->fd(), c->fd(), &why)) << why;
    int fd = DescriptorPassing::receive(b->fd(), 2000, &why);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // It is the same connection: what goes in at d comes out of it.
    ASSERT_EQ(write(d->fd(), "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(fd, &got, 1), 1);
    EXPECT_EQ(got, 'x');
    close(fd);
}

TEST(DescriptorPassing, AMalformedMessageIsRefusedAndWhatCameWithItClosed) {
    struct Case {
        const char* name;
        std::string data;
        int descriptors;
        const char* reason;
    };
    const Case cases[] = {
        {"other data bytes", std::string("ab"), 1, DescriptorPassing::kBadData},
        {"one data byte", std::string(1, '\0'), 1, DescriptorPassing::kBadData},
        {"three data bytes", std::string(3, '\0'), 1, DescriptorPassing::kBadData},
        {"no descriptor", std::string(2, '\0'), 0, "the message carried no descriptor"},
        {"two descriptors", std::string(2, '\0'), 2,
         "the message did not carry exactly one descriptor"},
        {"many descriptors", std::string(2, '\0'), 12,
         "the message did not carry exactly one descriptor"},
    };
    for (const Case& k : cases) {
        std::unique_ptr<FileDesc> a, b;
        ASSERT_TRUE(Socket::pair(a, b));
        std::vector<int> fds;
        for (int i = 0; i < k.descriptors; ++i) fds.push_back(open("/dev/null", O_RDONLY));
        ASSERT_TRUE(sendRaw(a->fd(), k.data, fds)) << k.name;
        for (int fd : fds) close(fd);
        const int before = openDescriptors();
        std::string why;
        EXPECT_EQ(DescriptorPassing::receive(b->fd(), 2000, &why), -1) << k.name;
        EXPECT_EQ(why, k.reason) << k.name;
        // Nothing the sender put into the message stays open here.
        EXPECT_EQ(openDescriptors(), before) << k.name;
    }
}

TEST(DescriptorPassing, NoMessageIsATimeOutOrAnEnd) {
    std::unique_ptr<FileDesc> a, b;
    ASSERT_TRUE(Socket::pair(a, b));
    std::string why;
    EXPECT_EQ(DescriptorPassing::receive(b->fd(), 50, &why), -1);
    EXPECT_EQ(why, "no descriptor came in time");
    a.reset();
    EXPECT_EQ(DescriptorPassing::receive(b->fd(), 2000, &why), -1);
    EXPECT_EQ(why, "the connection ended before a descriptor came");
}

TEST(StreamSockets, AUnixListenerTakesTheModeItAsksFor) {
    char dir[] = "/tmp/qw-mode-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    const std::string path = std::string(dir) + "/s";
    auto listener = Socket::listenUnix(path.c_str(), 8, 0600);
    ASSERT_TRUE(listener) << strerror(errno);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    listener.reset();
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
