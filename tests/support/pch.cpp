// The object that carries the tests' precompiled GoogleTest headers.
