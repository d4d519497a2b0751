// A program that stands in for a launcher that keeps running: it idles until a file named "stop" appears in
// its working folder, then ends with code 0. It ends by itself after five minutes, so that a test that died
// before stopping it leaves nothing running.
#include <chrono>
#include <filesystem>
#include <thread>

int main() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (!std::filesystem::exists("stop")) {
        if (std::chrono::steady_clock::now() > limit) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}
