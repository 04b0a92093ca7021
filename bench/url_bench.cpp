// URL parsing and formatting, and one SOCKS5 and one HTTP CONNECT exchange
// over replies held in memory (the cost of the protocol code alone).
#include <benchmark/benchmark.h>

#include "fuzz/proxy/proxy_driver.h"
#include "lib/url.h"

static void BM_UrlParse(benchmark::State &state) {
    for (auto _ : state) {
        tUrl url;
        const char *rest = UrlParse("socks5://user%40x:pass+word@proxy.example.net:1081,3", &url);
        benchmark::DoNotOptimize(rest);
        UrlRelease(&url);
    }
}
BENCHMARK(BM_UrlParse);

static void BM_UrlFormat(benchmark::State &state) {
    tUrl url;
    if (!UrlParse("socks5://user%40x:pass+word@proxy.example.net:1081,3", &url)) return;
    char buf[256];
    for (auto _ : state) benchmark::DoNotOptimize(UrlFormat(&url, buf, sizeof buf, URL_NEWS, 0));
    UrlRelease(&url);
}
BENCHMARK(BM_UrlFormat);

static void BM_Socks5Exchange(benchmark::State &state) {
    const uint8_t reply[] = {0x02, 5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 119};
    for (auto _ : state) benchmark::DoNotOptimize(proxyfuzz::RunOne(reply, sizeof reply));
}
BENCHMARK(BM_Socks5Exchange);

static void BM_HttpConnectExchange(benchmark::State &state) {
    static const char reply[] = "\x05HTTP/1.1 200 Connection established\r\nProxy-agent: x\r\n\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(proxyfuzz::RunOne((const uint8_t *)reply, sizeof reply - 1));
}
BENCHMARK(BM_HttpConnectExchange);

BENCHMARK_MAIN();
