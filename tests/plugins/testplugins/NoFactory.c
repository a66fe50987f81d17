/* A shared object that is no plug-in: it exports neither GetPluginFactory
   (VST3) nor VSTPluginMain or main (VST2). */
__attribute__((visibility("default"))) int tarnvelleNotAPlugin(void)
{
    return 0;
}
