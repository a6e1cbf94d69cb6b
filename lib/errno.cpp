// The library's error variable: the in-kernel system-call stubs leave the
// error number of a failed call here.
extern "C" {
int errno;
}
