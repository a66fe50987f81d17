// The precompiled-header targets need one source of their own to compile the
// header with; it holds nothing.
