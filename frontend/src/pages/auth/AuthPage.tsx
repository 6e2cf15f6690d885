// The sign-in and registration screens shown by the sign-in gate in place of every page.
import { useEffect, useState } from "react";
import { LoginScreen } from "./LoginScreen";
import { RegisterScreen } from "./RegisterScreen";
import { VerifyScreen } from "./VerifyScreen";

type Step = { step: "login" } | { step: "verify"; contact: string; devCode: string | null } | { step: "register" };

export default function AuthPage() {
  const [state, setState] = useState<Step>({ step: "login" });
  useEffect(() => {
    const shell = document.documentElement;
    shell.dataset.role = "merchant";
    return () => {
      delete shell.dataset.role;
    };
  }, []);
  // Each screen is keyed by its step, so a screen that is left comes back empty.
  switch (state.step) {
    case "verify":
      return <VerifyScreen key="verify" contact={state.contact} devCode={state.devCode} onBack={() => setState({ step: "login" })} />;
    case "register":
      return <RegisterScreen key="register" onBack={() => setState({ step: "login" })} />;
    default:
      return (
        <LoginScreen
          key="login"
          onCodeSent={(contact, devCode) => setState({ step: "verify", contact, devCode })}
          onRegister={() => setState({ step: "register" })}
        />
      );
  }
}
