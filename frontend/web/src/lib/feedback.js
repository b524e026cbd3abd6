// The feedback dialog's choices, the kinds of wanted voice, and its rules.
export const CHOICES = [
  { id: "apps_cant_hear", label: "Discord or my game can't hear the voice" },
  { id: "sounds_bad", label: "The voice doesn't sound right" },
  { id: "delay_crackle", label: "Too much delay, or it crackles" },
  { id: "download", label: "A voice won't download" },
  { id: "want_voices", label: "I didn't find a voice I want" },
  { id: "works", label: "Everything works" },
  { id: "other", label: "Something else" },
];

export const KINDS = [
  { id: "deep", label: "Deep" },
  { id: "high", label: "High" },
  { id: "female", label: "Female" },
  { id: "male", label: "Male" },
  { id: "anime", label: "Anime-style" },
  { id: "robot", label: "Robot" },
  { id: "monster", label: "Monster or demon" },
  { id: "old", label: "Old" },
  { id: "kid", label: "Kid" },
  { id: "accent", label: "An accent" },
  { id: "funny", label: "Funny" },
];

const hasText = (t) => typeof t === "string" && t.trim() !== "";

export function canSend({ mode, choice, text, wanted, sending }) {
  if (sending) return false;
  if (mode === "request") return wanted.length > 0 || hasText(text);
  return !!choice || hasText(text);
}

export function fieldLabel(mode, isWant) {
  if (mode === "request") return "Which voice?";
  return isWant ? "Describe it" : "What happened?";
}

export function placeholder(choice, isWant) {
  if (choice === "works") return "Anything you would add or change?";
  if (isWant)
    return "e.g. a raspy old wizard, a calm robot, a cheerful anime girl, or a voice like a character you love";
  return "What did you try, and what did you expect to happen?";
}

export function feedbackArgs({ choice, text, trigger, wanted, shownError }) {
  return {
    choice: choice ?? "none",
    text,
    trigger,
    // Kinds picked before the user moved to another choice are not part of this report.
    wanted: choice === "want_voices" ? [...wanted] : [],
    shownError: shownError || null,
  };
}

export const toggled = (list, id) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);
