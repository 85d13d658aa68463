// The phone's kernel is older than the C library's usual baseline: the service must work with
// only the system calls that Linux 2.6.32 has. The service is started as on such a kernel: uname
// reports a 2.6 release (OpenSSL, for one, picks its source of randomness by it) and every later
// call this machine's kernel offers fails with ENOSYS (a seccomp filter). It must still fetch a
// tile over HTTPS, write it to the cache and serve it.
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <vector>

#include "attrappe.hpp"
#include "heim.hpp"
#include "prozess.hpp"
#include "tcp.hpp"
#include "png_schreiben.hpp"

namespace {

// System calls that came after Linux 2.6.32, as far as this machine's architecture has them.
// accept4 is among them because on ARM it came with 2.6.36 (on x86 with 2.6.28).
std::vector<long> calls_after_2_6_32() {
    return {
        SYS_accept4,
#if defined(SYS_prlimit64) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        SYS_prlimit64,  // the sanitizer runtimes cannot start without it; the program itself can
#endif
#ifdef SYS_recvmmsg
        SYS_recvmmsg,
#endif
#ifdef SYS_sendmmsg
        SYS_sendmmsg,
#endif
#ifdef SYS_syncfs
        SYS_syncfs,
#endif
#ifdef SYS_renameat2
        SYS_renameat2,
#endif
#ifdef SYS_getrandom
        SYS_getrandom,
#endif
#ifdef SYS_memfd_create
        SYS_memfd_create,
#endif
#ifdef SYS_copy_file_range
        SYS_copy_file_range,
#endif
#ifdef SYS_preadv2
        SYS_preadv2, SYS_pwritev2,
#endif
#ifdef SYS_statx
        SYS_statx,
#endif
#ifdef SYS_rseq
        SYS_rseq,
#endif
#ifdef SYS_clone3
        SYS_clone3,
#endif
#ifdef SYS_close_range
        SYS_close_range,
#endif
#ifdef SYS_faccessat2
        SYS_faccessat2,
#endif
#ifdef SYS_openat2
        SYS_openat2,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
#ifdef SYS_futex_waitv
        SYS_futex_waitv,
#endif
#ifdef SYS_membarrier
        SYS_membarrier,
#endif
    };
}

TEST(OldKernel, FetchesCachesAndServesWithTheCallsOfLinux2632) {
#ifdef HIMMELWART_EMULATOR
    GTEST_SKIP() << "the filter would act on the build machine's system calls, not the emulated ones";
#else
    FakeUpstream osm(Tls::trusted);
    osm.on("/7/68/44.png", FakeReply::png(tile_png("tile 7/68/44")));
    TempDir home;
    ChildEnv env = upstream_env(home.path());
    env["TROPFBLICK_OSM_BASE"] = osm.base();
    Service service(home.path(), free_port(), env, {}, calls_after_2_6_32());

    for (int round = 0; round < 2; ++round) {  // fetched, then from the file
        HttpReply tile = http_get(service.port(), "/osm/7/68/44.png");
        EXPECT_EQ(tile.status, 200);
        EXPECT_EQ(tile.body, tile_png("tile 7/68/44"));
    }
    EXPECT_EQ(osm.request_count(), 1u);
    EXPECT_EQ(file_text(cache_file_of(home.path(), "osm_7_68_44.png")), tile_png("tile 7/68/44"));
    EXPECT_EQ(http_get(service.port(), "/nowhere").status, 404);
    EXPECT_EQ(service.err(), "");
#endif
}

}  // namespace
