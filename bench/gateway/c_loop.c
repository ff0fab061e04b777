/* What a plant engineer might write instead of the gateway, in plain C: one thread per scale
 * polls it with the weighing request and publishes every weight through libmosquitto. One of the
 * comparators of bench_gateway, which starts it and measures its CPU time.
 *
 *   gateway_c_loop BROKER_PORT TOPIC_PREFIX DEVICE...
 *
 * Scale i (from 0, in the order of the devices) publishes to TOPIC_PREFIX/s<i>/weight, QoS 0,
 * {"seq":N,"time":"...","weight":W}: the loop's own count of weights and the moment the reply was
 * complete, as the gateway writes them. The loop: write the request, read the 21-byte reply (the
 * first byte within the request's line time and 10 ms, each further byte within 10 ms), check its
 * length, type and check byte, decode the weight, publish; then listen 10 ms for a telegram nobody
 * asked for, as the driver does. SIGTERM or SIGINT end it. */
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum { kReplyBytes = 21, kReadTimeoutMs = 10, kRequestLineMs = 9 /* 7 bytes at 9600 8O1 */ };
static const unsigned char kRequest[] = {0x06, 0x01, 0x09, 0x30, 0x09, 0x1E, 0x67};

static atomic_int stopping;
static struct mosquitto* client;
static const char* prefix;

struct Scale {
    int index;
    const char* device;
    pthread_t thread;
};

/* The scale's 40-bit value: sign, 8-bit exponent, 31-bit fraction. */
static double decodeValue(const unsigned char* b) {
    uint64_t bits = 0;
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | b[i];
    const int negative = (int)((bits >> 39) & 1);
    const int exponent = (int)((bits >> 31) & 0xFF);
    const double fraction = (double)(bits & 0x7FFFFFFFu) / 2147483648.0;
    const double magnitude = exponent == 0 ? ldexp(fraction, -126) : ldexp(1.0 + fraction, exponent - 127);
    return negative ? -magnitude : magnitude;
}

static void isoNow(char* out, size_t size) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    struct tm tm;
    gmtime_r(&t.tv_sec, &tm);
    char seconds[32];
    strftime(seconds, sizeof seconds, "%Y-%m-%dT%H:%M:%S", &tm);
    snprintf(out, size, "%s.%03ldZ", seconds, t.tv_nsec / 1000000);
}

/* Waits at most timeoutMs for input and reads what is there; 0 when nothing came. */
static int readSome(int fd, unsigned char* buffer, int max, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return 0;
    const ssize_t n = read(fd, buffer, (size_t)max);
    return n > 0 ? (int)n : 0;
}

static void* poll_scale(void* argument) {
    const struct Scale* scale = argument;
    const int fd = open(scale->device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "gateway_c_loop: %s: %s\n", scale->device, strerror(errno));
        return NULL;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= PARENB | PARODD | CLOCAL | CREAD;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIFLUSH);
    char topic[256];
    snprintf(topic, sizeof topic, "%s/s%d/weight", prefix, scale->index);
    unsigned long long seq = 0;
    unsigned char reply[256];
    while (!atomic_load(&stopping)) {
        if (write(fd, kRequest, sizeof kRequest) != (ssize_t)sizeof kRequest) break;
        int got = 0;
        while (got < kReplyBytes) {
            const int n = readSome(fd, reply + got, kReplyBytes - got,
                                   got == 0 ? kReadTimeoutMs + kRequestLineMs : kReadTimeoutMs);
            if (n == 0) break;
            got += n;
        }
        if (got == kReplyBytes && reply[0] == kReplyBytes - 1 && reply[1] == 0x61) {
            unsigned sum = 0;
            for (int i = 0; i < kReplyBytes - 1; ++i) sum += reply[i];
            if ((sum & 0xFF) == reply[kReplyBytes - 1]) {
                char stamp[48], payload[160];
                isoNow(stamp, sizeof stamp);
                const int length = snprintf(payload, sizeof payload, "{\"seq\":%llu,\"time\":\"%s\",\"weight\":%.6g}",
                                            ++seq, stamp, decodeValue(reply + 12));
                mosquitto_publish(client, NULL, topic, length, payload, 0, false);
            }
        }
        /* A telegram nobody asked for. */
        if (readSome(fd, reply, sizeof reply, kReadTimeoutMs) > 0) tcflush(fd, TCIFLUSH);
    }
    close(fd);
    return NULL;
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: gateway_c_loop BROKER_PORT TOPIC_PREFIX DEVICE...\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    prefix = argv[2];
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, NULL);

    mosquitto_lib_init();
    client = mosquitto_new("gateway-c-loop", true, NULL);
    if (!client) return 1;
    mosquitto_int_option(client, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(client, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) {
        fprintf(stderr, "gateway_c_loop: no broker on port %d\n", port);
        return 1;
    }
    /* The library's own network thread; publishing from the scales' threads is safe then. */
    if (mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) return 1;

    const int count = argc - 3;
    struct Scale* scales = calloc((size_t)count, sizeof *scales);
    if (!scales) return 1;
    for (int i = 0; i < count; ++i) {
        scales[i].index = i;
        scales[i].device = argv[3 + i];
        pthread_create(&scales[i].thread, NULL, poll_scale, &scales[i]);
    }
    int sig = 0;
    sigwait(&signals, &sig);
    atomic_store(&stopping, 1);
    for (int i = 0; i < count; ++i) pthread_join(scales[i].thread, NULL);
    free(scales);
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    mosquitto_destroy(client);
    mosquitto_lib_cleanup();
    return 0;
}
