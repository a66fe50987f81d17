#pragma once

// Sign-in to the account service. The main window only owns it; sign-in
// arrives with the services.
class AuthManager
{
public:
    AuthManager() = default;
};
