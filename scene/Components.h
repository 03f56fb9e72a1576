#pragma once
// Every component record of the scene, in one include.
#include "scene/GameplayComponents.h"
#include "scene/RenderComponents.h"
#include "scene/Transform.h"
