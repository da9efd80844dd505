// Compound-file streams against plain files, for the small calls the data
// server makes (a flag byte and a value per cell).
//
//   storage_bench [megabytes=100] [folder=$TMPDIR or /tmp]
//
// Writes the same bytes 8 at a time into a plain file (fwrite) and into one
// stream of a new compound file (IStream::Write), then reads them back 8 at
// a time (fread, IStream::Read), and prints both times and their ratio.
// "Buffered" writes end with fclose / Release, which hand the data to the
// operating system; "durable" writes also wait for the disk (fflush +
// fdatasync / Commit). "read (fragmented)" reads a compound file whose two
// streams were written alternately, so that no two sectors of a stream are
// adjacent, against the same number of bytes of the plain file. Each figure
// is the best of three runs, with the file in the operating system's cache
// for the reads. The target is a ratio of at most 3.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "storage/storage.h"

namespace {

constexpr DWORD kRwEx = STGM_READWRITE | STGM_SHARE_EXCLUSIVE;
constexpr std::size_t kCall = 8;

double Seconds(const std::function<void()>& f) {
  double best = 1e30;
  for (int run = 0; run < 3; ++run) {
    const auto start = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

[[noreturn]] void Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
  std::exit(1);
}

void Report(const char* what, double plain, double compound) {
  std::printf("%-18s plain %8.3f s   compound file %8.3f s   ratio %5.2f\n", what, plain, compound, compound / plain);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const char* tmp = std::getenv("TMPDIR");
  const std::string folder = argc > 2 ? argv[2] : (tmp && *tmp ? tmp : "/tmp");
  const std::string plainPath = folder + "/storage_bench_plain.bin";
  const std::string cfbPath = folder + "/storage_bench.cfb";
  const std::size_t size = megabytes << 20;

  std::vector<std::uint8_t> data(size);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }

  auto writePlain = [&](bool durable) {
    FILE* f = std::fopen(plainPath.c_str(), "wb");
    if (!f) Fail("fopen", 0);
    for (std::size_t off = 0; off < size; off += kCall) std::fwrite(data.data() + off, 1, kCall, f);
    if (durable) {
      std::fflush(f);
      fdatasync(fileno(f));
    }
    std::fclose(f);
  };
  auto writeCompound = [&](bool durable) {
    ComPtr<IStorage> root;
    HRESULT hr = StgCreateDocfile(cfbPath.c_str(), kRwEx | STGM_CREATE, 0, root.Put());
    if (FAILED(hr)) Fail("StgCreateDocfile", hr);
    ComPtr<IStream> stm;
    hr = root->CreateStream(u"data", kRwEx, 0, 0, stm.Put());
    if (FAILED(hr)) Fail("CreateStream", hr);
    for (std::size_t off = 0; off < size; off += kCall) stm->Write(data.data() + off, kCall, nullptr);
    stm = nullptr;
    if (durable && FAILED(hr = root->Commit(STGC_DEFAULT))) Fail("Commit", hr);
  };
  std::uint64_t plainSum = 0, cfbSum = 0;
  auto readPlain = [&] {
    FILE* f = std::fopen(plainPath.c_str(), "rb");
    if (!f) Fail("fopen", 0);
    std::uint64_t sum = 0, v = 0;
    while (std::fread(&v, 1, kCall, f) == kCall) sum += v;
    std::fclose(f);
    plainSum = sum;
  };
  auto readCompound = [&] {
    ComPtr<IStorage> root;
    HRESULT hr = StgOpenStorage(cfbPath.c_str(), nullptr, STGM_READ | STGM_SHARE_DENY_WRITE, nullptr, 0, root.Put());
    if (FAILED(hr)) Fail("StgOpenStorage", hr);
    ComPtr<IStream> stm;
    hr = root->OpenStream(u"data", nullptr, STGM_READ | STGM_SHARE_EXCLUSIVE, 0, stm.Put());
    if (FAILED(hr)) Fail("OpenStream", hr);
    std::uint64_t sum = 0, v = 0;
    ULONG got = 0;
    while (stm->Read(&v, kCall, &got) == S_OK && got == kCall) sum += v;
    cfbSum = sum;
  };

  std::printf("%zu MB in %zu-byte calls, folder %s\n", megabytes, kCall, folder.c_str());
  const double wp = Seconds([&] { writePlain(false); });
  const double wc = Seconds([&] { writeCompound(false); });
  Report("write (buffered)", wp, wc);
  const double rp = Seconds(readPlain);
  const double rc = Seconds(readCompound);
  Report("read", rp, rc);
  if (plainSum != cfbSum) {
    std::fprintf(stderr, "the compound file read back different bytes\n");
    return 1;
  }

  // Two streams of half the size each, written alternately a sector's worth
  // at a time; then the first is read back.
  {
    ComPtr<IStorage> root;
    HRESULT hr = StgCreateDocfile(cfbPath.c_str(), kRwEx | STGM_CREATE, 0, root.Put());
    if (FAILED(hr)) Fail("StgCreateDocfile", hr);
    ComPtr<IStream> a, b;
    if (FAILED(hr = root->CreateStream(u"data", kRwEx, 0, 0, a.Put()))) Fail("CreateStream", hr);
    if (FAILED(hr = root->CreateStream(u"other", kRwEx, 0, 0, b.Put()))) Fail("CreateStream", hr);
    for (std::size_t off = 0; off < size / 2; off += 512) {
      a->Write(data.data() + off, 512, nullptr);
      b->Write(data.data() + size / 2 + off, 512, nullptr);
    }
  }
  auto readPlainHalf = [&] {
    FILE* f = std::fopen(plainPath.c_str(), "rb");
    if (!f) Fail("fopen", 0);
    std::uint64_t sum = 0, v = 0;
    for (std::size_t off = 0; off < size / 2 && std::fread(&v, 1, kCall, f) == kCall; off += kCall) sum += v;
    std::fclose(f);
    plainSum = sum;
  };
  const double fp = Seconds(readPlainHalf);
  const double fc = Seconds(readCompound);
  Report("read (fragmented)", fp, fc);
  if (plainSum != cfbSum) {
    std::fprintf(stderr, "the fragmented compound file read back different bytes\n");
    return 1;
  }

  const double dp = Seconds([&] { writePlain(true); });
  const double dc = Seconds([&] { writeCompound(true); });
  Report("write (durable)", dp, dc);
  std::remove(plainPath.c_str());
  std::remove(cfbPath.c_str());
  return 0;
}
