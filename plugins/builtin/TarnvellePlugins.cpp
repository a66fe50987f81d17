/*
 * Registers the built-in effects, instruments, amps and helper plug-ins with the audio engine in a
 * single pass. The public function passes one fixed list of types to a variadic template, which
 * turns the list into consecutive registration calls on the same engine. The list is the only
 * place that decides what gets registered here and in which order, and each type's header has to
 * be included above so that the template can be instantiated with it.
 */
#include "plugins/builtin/TarnvellePlugins.h"

#include "audioengine/plugins/BuiltInPluginType.h"
#include "plugins/builtin/TarnvelleDelay.h"
#include "plugins/builtin/effects/TarnvelleBitcrusher.h"
#include "plugins/builtin/effects/TarnvelleChannelPan.h"
#include "plugins/builtin/effects/TarnvelleDeEsser.h"
#include "plugins/builtin/effects/TarnvelleDynamics.h"
#include "plugins/builtin/effects/TarnvelleEQ.h"
#include "plugins/builtin/effects/TarnvelleOverdrive.h"
#include "plugins/builtin/effects/TarnvelleTapeSaturation.h"
#include "plugins/builtin/effects/TarnvelleUtility.h"
#include "plugins/builtin/effects/TarnvelleTremolo.h"
#include "plugins/builtin/effects/TarnvelleAutoPan.h"
#include "plugins/builtin/effects/TarnvelleReverb.h"
#include "plugins/builtin/effects/TarnvelleStereoSpreader.h"
#include "plugins/builtin/effects/TarnvelleChorus.h"
#include "plugins/builtin/effects/TarnvelleFlanger.h"
#include "plugins/builtin/effects/TarnvelleVibrato.h"
#include "plugins/builtin/effects/TarnvellePhaser.h"
#include "plugins/builtin/effects/TarnvelleAutoFilter.h"
#include "plugins/builtin/amp/TarnvelleAmpPlugin.h"
#include "plugins/builtin/UnavailableInsertPlugin.h"
#include "rack/TarnvelleFxDesigner.h"
#include "instruments/TarnvelleDrumMachine.h"
#include "instruments/TarnvelleDrumSampler.h"
#include "instruments/TarnvelleSampler.h"
#include "instruments/TarnvelleSynth.h"
#include "render/LoudnessTapPlugin.h"

namespace tarnvelle
{
namespace
{
// The fold over the comma operator runs its calls from left to right, so registerInOrder<A,
// B>(engine) registers A and then B. A function call taking the same pack as arguments would not
// promise that order.
template <class... Types>
void registerInOrder(audioengine::Engine& engine)
{
    (audioengine::registerBuiltInPluginType<Types>(engine), ...);
}
} // namespace

void registerTarnvellePlugins(audioengine::Engine& engine)
{
    // LoudnessTapPlugin is declared in the global namespace, hence the leading colons.
    registerInOrder<TarnvelleEQ, TarnvelleCompressor, TarnvelleLimiter, TarnvelleReverb, TarnvelleDelay, TarnvelleGate,
                    TarnvelleChorus, TarnvellePhaser, TarnvelleFlanger, TarnvelleOverdrive, TarnvelleTremolo,
                    TarnvelleVibrato, TarnvelleAutoPan, TarnvelleBitcrusher, TarnvelleUtility, TarnvelleChannelPan,
                    TarnvelleTapeSaturation, TarnvelleAutoFilter, TarnvelleDeEsser, TarnvelleStereoImager,
                    TarnvelleStereoSpreader, TarnvelleExpander, TarnvelleFxDesigner, TarnvelleSynth,
                    TarnvelleDrumMachine, TarnvelleSampler, TarnvelleDrumSampler, TarnvelleGuitarAmp, TarnvelleBassAmp,
                    ::LoudnessTapPlugin, UnavailableInsertPlugin>(engine);
}
} // namespace tarnvelle
