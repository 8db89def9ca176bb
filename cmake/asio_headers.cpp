// The one translation unit of velto_asio_headers: the target exists only to
// build the shared Boost.Asio precompiled header (see Velto.cmake).
