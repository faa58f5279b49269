#include "engine/Application.h"

Application::~Application() = default;
