// Owner of the host tests' shared precompiled header (GoogleTest and the
// standard headers most tests use): the library has no code of its own.
