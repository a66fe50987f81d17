/* A stand-in named like GTK 2's library (libgtk-x11-2.0.so.0): a test
   plug-in links it so that its needed list names GTK 2, the way a plug-in
   whose editor is built on GTK 2 does. Nothing in it is called. */
__attribute__((visibility("default"))) int tarnvelle_gtk2_stub(void)
{
    return 2;
}
