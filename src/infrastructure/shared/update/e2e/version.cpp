// The one difference between the two builds of the end-to-end test program.
namespace tovu::updtest {
extern const char* const kVersion;
const char* const kVersion = UPDTEST_VERSION;
}  // namespace tovu::updtest
