// The exit context assembled a second time with the shadow-stack switch on, under names of its
// own, so the same source's shadow-stack path runs in the tests beside the ordinary build.
#define SHADOW_STACK_SWITCH 1
#define CaptureExitContext SwitchedOnCaptureExitContext
#define ResumeExitContext SwitchedOnResumeExitContext
#define ExitContextCheckHook SwitchedOnExitContextCheckHook
#define ShadowStackSwitch SwitchedOnShadowStackSwitch
#include "base/ExitContext.S"
