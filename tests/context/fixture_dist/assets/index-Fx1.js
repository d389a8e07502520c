export const answer = 42;
console.log("fixture \u00e9");
