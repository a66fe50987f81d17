/*
 * Builds the adapter from a storage object it takes over.
 */
#include "engine/EnginePropertyStorage.h"

// The base is initialised first, so s is read before the move empties it.
EnginePropertyStorage::EnginePropertyStorage(std::unique_ptr<tarnvelle::settings::TarnvellePropertyStorage> s)
    : audioengine::PropertyStorage(s->getApplicationName()), storage(std::move(s))
{
}
